// The line matcher: decides for every line whether it is selected and where
// the match begins.
//
// Algorithm: Boyer-Moore-Horspool with bad-character shifts only. SkipTable
// is indexed by the (case-mapped) line byte under the end of the pattern
// window and gives how far the window may move; the entry of the pattern's
// last byte holds the sentinel LARGE = m + 1025 instead of 0. The skip loop
// therefore tests nothing but the end of the line: a step from k <= n adds
// at most m to reach at most 1024 + m < LARGE, while the sentinel step lands
// above LARGE, so after the loop k > LARGE says "the last byte read was the
// pattern's last byte" and k - LARGE is its position. The candidate is then
// compared right to left and put to the anchor and word tests; a failure
// shifts by the SkipTable entry of the byte where it happened, never to less
// than one past the candidate's end.
//
// Cost: per step of the skip loop one line byte, one CaseMap lookup (none in
// the plain instantiation, where CaseMap is the identity), one SkipTable
// lookup, an addition and a comparison with n. A line with no byte of the
// pattern costs about n / m steps. Chosen over Knuth-Morris-Pratt and
// two-way matchers because patterns are at most 100 bytes and lines at most
// 1024: the tables are 768 bytes, built once per run, and the typical line
// is dismissed in a handful of steps without any comparison.
//
// Positions below are 1-based as in t[1..n]; t[k] is line[k - 1] in memory.
#include "core/line_matcher.h"

#include <cassert>

#include "core/fast_scan.h"
#include "core/match_report.h"
#include "core/options.h"
#include "io/line_reader.h"
#include "base/text.h"

namespace litseek {

unsigned char CaseMap[256];
std::uint16_t SkipTable[256];
std::uint16_t pattern_length = 0;
// A line holds at most line_buffer_size bytes, so a sentinel step (which
// adds LARGE) is the only step that can land above LARGE; see above.
inline constexpr std::uint16_t sentinel_base = line_buffer_size + 1;
std::uint16_t LARGE = sentinel_base;
char* LineBuffer = nullptr;
ScanState scan{};

namespace {

// Set by build_case_map: CaseMap folds 'a'..'z'. Without folding CaseMap is
// the identity, so the plain instantiation may skip the lookup.
bool case_map_folds = false;

struct Conditions {
  bool at_start;    // ^
  bool at_end;      // $
  bool whole_word;  // w
};

Conditions chosen_conditions() {
  return {search_options.at_line_start != 0, search_options.at_line_end != 0,
          search_options.whole_word != 0};
}

// '0'..'9', 'A'..'Z', 'a'..'z' and '_'; every other byte, 128..255 too, is
// not a word character. A table so the word test costs one load per side.
constexpr auto word_table = [] {
  struct Table {
    bool is[256] = {};
  } table;
  for (int c = '0'; c <= '9'; ++c) table.is[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table.is[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table.is[c] = true;
  table.is[static_cast<unsigned char>('_')] = true;
  return table;
}();

inline bool is_word_char(unsigned char c) { return word_table.is[c]; }

template <bool Fold>
inline unsigned char map_byte(unsigned char c) {
  if constexpr (Fold) {
    return CaseMap[c];
  } else {
    return c;
  }
}

// The trace the search runs with: every call vanishes.
struct NoTrace {
  void operator()(MatchEvent, unsigned) const {}
};

// The matching procedure for one line t[1..n] (n <= 1024), in its thirteen
// steps: the 0-based offset of the match, or -1. Reads only t[1..n].
// Hot: every line of the input passes through here; measure with bench/
// (litseek_bench --benchmark_filter=Match) before changing. Instantiating a
// plain copy without the CaseMap lookup took the rare-pattern row from 4.8
// to 6.4 GB/s, and a 1024-byte line from 2.8 to 3.8 GB/s.
template <bool Fold, class Trace>
inline int match_in_line(const unsigned char* line, unsigned n, Conditions c, Trace trace) {
  const unsigned m = pattern_length;
  // The empty pattern matches every line, empty or not, at offset 0,
  // whatever the anchors and the word option say.
  if (m == 0) return 0;
  // 1, 2: an empty line, or one shorter than the pattern, has no match.
  if (n < m) return -1;

  const unsigned char* const pat = reinterpret_cast<const unsigned char*>(pattern.chars);
  const unsigned large = LARGE;
  auto t = [line](unsigned k) { return line[k - 1]; };  // t[k], 1 <= k <= n

  unsigned k = c.at_end ? n : m;  // 3
  for (;;) {
    if (k > n) return -1;  // 4
    // 5: the skip loop; the sentinel ends it when t[k] is pattern[m].
    do {
      trace(MatchEvent::fetch, k);
      k += SkipTable[map_byte<Fold>(t(k))];
    } while (k <= n);
    if (k <= large) return -1;  // 6: ran off the line
    const unsigned p = k - large;  // 7
    trace(MatchEvent::candidate, p);
    if (c.at_start && p != m) return -1;  // 8: later candidates end further right

    // 9: verify right to left; t[p] already equals pattern[m].
    const unsigned limit = p + 1;
    k = p - 1;
    unsigned j = m - 1;
    while (j > 0) {
      trace(MatchEvent::compare, k);
      if (map_byte<Fold>(t(k)) != pat[j - 1]) break;
      --k;
      --j;
    }
    if (j == 0) {  // 11: t[k+1..p] is the pattern; k is its 0-based offset
      const bool rejected =
          c.whole_word && ((k > 0 && is_word_char(t(k))) || (p < n && is_word_char(t(p + 1))));
      if (!rejected) return static_cast<int>(k);  // 12
      trace(MatchEvent::word_reject, k);
    }
    // 13: shift by the entry of the byte where verification stopped (the
    // sentinel counting as 0), but never to less than limit. A candidate
    // at offset 0 has no such byte.
    unsigned d = 0;
    if (k > 0) {
      d = SkipTable[map_byte<Fold>(t(k))];
      if (d == large) d = 0;
    }
    k = k + d > limit ? k + d : limit;
    trace(MatchEvent::shift, k);
  }
}

template <class Trace>
int match_traced_by(const char* t, int n, Trace trace) {
  assert(n >= 0 && n <= line_buffer_size);
  const auto* line = reinterpret_cast<const unsigned char*>(t);
  const unsigned length = static_cast<unsigned>(n);
  return case_map_folds ? match_in_line<true>(line, length, chosen_conditions(), trace)
                        : match_in_line<false>(line, length, chosen_conditions(), trace);
}

// The scan of one open file, for one instantiation of the matcher: the
// choice between plain and folding comparison is made once per file.
template <bool Fold>
void scan_lines(FileNumber f) {
  const Conditions c = chosen_conditions();
  const bool invert = search_options.invert != 0;
  const bool offsets = search_options.show_offsets != 0;
  char* const line = LineBuffer;
  for (;;) {
    if (offsets) scan.line_start = filepos(f);
    const std::int16_t n = fgetline(f, line, line_buffer_size);
    if (n < 0) return;
    ++scan.line_number;
    scan.line_length = n;
    const int at = match_in_line<Fold>(reinterpret_cast<const unsigned char*>(line),
                                       static_cast<unsigned>(n), c, NoTrace{});
    // With invert, a line without a match is reported at offset 0.
    if (invert ? at < 0 : at >= 0) {
      if (report_line(static_cast<std::uint16_t>(invert ? 0 : at)) == Step::stop) return;
    }
  }
}

}  // namespace

void build_case_map() {
  for (int b = 0; b < 256; ++b) CaseMap[b] = static_cast<unsigned char>(b);
  case_map_folds = search_options.ignore_case != 0;
  if (case_map_folds)
    for (int b = 'a'; b <= 'z'; ++b) CaseMap[b] = static_cast<unsigned char>(b - 32);
}

void build_skip_table() {
  if (search_options.ignore_case) upcase_string(pattern);
  const std::uint16_t m = pattern.length;
  pattern_length = m;
  for (std::uint16_t& entry : SkipTable) entry = m;
  // Ascending, so the last occurrence of a byte decides its entry.
  for (std::uint16_t i = 1; i <= m; ++i)
    SkipTable[static_cast<unsigned char>(pattern.chars[i - 1])] = static_cast<std::uint16_t>(m - i);
  LARGE = static_cast<std::uint16_t>(m + sentinel_base);
  if (m >= 1) SkipTable[static_cast<unsigned char>(pattern.chars[m - 1])] = LARGE;
  prepare_fast_scan();
}

int match_line(const char* t, int n) { return match_traced_by(t, n, NoTrace{}); }

int match_line_traced(const char* t, int n,
                      function_ref<void(MatchEvent event, unsigned position)> trace) {
  return match_traced_by(t, n, trace);
}

void scan_file(FileNumber f, const BoundedString& name) {
  scan.name = &name;
  scan.line_number = 0;
  scan.line_length = 0;
  scan.line_start = 0;
  if (fast_scan_enabled && fast_scan_applies(f)) {
    (void)fast_scan(f);
  } else if (case_map_folds) {
    scan_lines<true>(f);
  } else {
    scan_lines<false>(f);
  }
  scan.name = nullptr;  // name is valid only during the call
}

void reset_line_matcher_state() {
  // The tables as built for the empty pattern without ignore case.
  for (int b = 0; b < 256; ++b) CaseMap[b] = static_cast<unsigned char>(b);
  for (std::uint16_t& entry : SkipTable) entry = 0;
  case_map_folds = false;
  pattern_length = 0;
  LARGE = sentinel_base;
  LineBuffer = nullptr;
  scan = ScanState{};
}

}  // namespace litseek
