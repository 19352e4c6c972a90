#pragma once
#include <cstdint>

#include "core/prepared_search.h"
#include "base/bounded_string.h"
#include "base/function_ref.h"

namespace litseek {

// The one line buffer of 1024 bytes, allocated once by the driver.
inline constexpr std::int16_t line_buffer_size = 1024;
extern char* LineBuffer;

// The scan in progress, read by the match report.
struct ScanState {
  const BoundedString* name;  // the name scan_file was given
  std::uint64_t line_number;  // 1 for the first line of the file
  std::int16_t line_length;   // n
  std::uint64_t line_start;   // with the offset option: file position of the line
};
extern ScanState scan;

// The matcher's part of preparing s (options and pattern set): CaseMap
// from the ignore-case option; then the pattern upper-cased under it, and
// pattern_length, SkipTable and LARGE.
void build_case_map(PreparedSearch& s);
void build_skip_table(PreparedSearch& s);

// Matches one line t[0..n-1] (n <= 1024) against the pattern under the
// options of s: the offset of the leftmost occurrence that satisfies every
// chosen condition, or -1. Reads nothing outside the line and s.
int match_line(const PreparedSearch& s, const char* t, int n);

// What match_line_traced reports of its steps, with 1-based line positions:
// fetch k (the skip loop reads t[k]), candidate p (the end of a candidate),
// compare k (verification reads t[k]), word_reject k (the offset of a
// candidate the word test refused), shift k (the resume point after a
// candidate).
enum class MatchEvent : std::uint8_t { fetch, candidate, compare, word_reject, shift };
// match_line, telling trace every step as it takes it (for tests; the
// search itself runs an instantiation without the trace).
int match_line_traced(const PreparedSearch& s, const char* t, int n,
                      function_ref<void(MatchEvent event, unsigned position)> trace);

void reset_line_matcher_state();

}  // namespace litseek
