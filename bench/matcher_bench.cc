// Micro-benchmarks of the matcher's inner loops: match_line over lines held
// in memory, with the tables built as a run builds them. Figures are bytes of
// line per second; run with --benchmark_filter=MatchLine.
//
// Results go to DoNotOptimize as const values: its overload for a writable
// value tells the compiler the value may change, and under the sanitizers
// GCC then hands on garbage in its place.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/driver.h"
#include "core/line_matcher.h"
#include "core/options.h"
#include "base/bounded_string.h"
#include "dos/host.h"

namespace litseek {
namespace {

// Ordinary English lines of 0 to about 100 bytes, as a text file holds them.
// None holds "Quetzalcoatl", "marmalade" or "permafrost" in any case; "in"
// is in most of them.
const char* const english_lines[] = {
    "The quick survey of the harbour was finished before the tide turned,",
    "and the boats were drawn up on the shingle for the night.",
    "",
    "Each line of the report begins with the name of the file in which it",
    "was found, followed by the text of the line itself.",
    "A careful reader will notice that nothing here is sorted;",
    "entries are handed on in the order in which the directory yields them.",
    "    Indented lines keep their leading blanks.",
    "Numbers such as 1024, 65535 and 3.14 are plain characters to a matcher.",
    "She said: \"Leave the window open, the room is far too warm.\"",
    "Copyright notices, licence texts and change logs make good test data:",
    "they are real prose, with short lines, long lines and empty ones.",
    "",
    "  * Fixed a crash when the input ended without a final line break.",
    "  * Updated the manual page and the examples in the documentation.",
    "Permission is hereby granted to use, copy, modify and distribute this",
    "software for any purpose, provided that the above notice appears in all",
    "copies and that both that notice and this permission notice appear.",
    "THE SOFTWARE IS PROVIDED AS IS, WITHOUT WARRANTY OF ANY KIND.",
    "x",
    "When the wind dropped the fog came in from the sea and lay over the town",
    "until noon, and the lamps in the high street were lit again at midday.",
    "Tabs\tand\tother\tbytes\tare\tordinary\ttoo.",
    "The end.",
};

struct MatchCase {
  const char* name;
  const char* pattern;
  const char* letters;  // option letters applied before the tables are built
};

// The workloads of bench/run.sh, on one line at a time, plus a rare pattern
// whose last byte ('t') is among the commonest in English: every such byte
// is a sentinel hit that leaves the skip loop.
const MatchCase match_cases[] = {
    {"rare", "Quetzalcoatl", ""},
    {"rare_last_byte_t", "permafrost", ""},
    {"rare_ignore_case", "quetzalcoatl", "i"},
    {"common_word", "in", ""},
    {"whole_word_miss", "marmalade", "w"},
    {"whole_word_common", "in", "w"},
    {"at_line_end", "the", "$"},
};

const PreparedSearch& prepare(std::string_view pattern_text, std::string_view letters) {
  host_use_posix();
  reset_program_state();
  return set_search(letters, pattern_text);
}

void BM_MatchLine(benchmark::State& state) {
  const MatchCase& c = match_cases[state.range(0)];
  state.SetLabel(c.name);
  const PreparedSearch& search = prepare(c.pattern, c.letters);
  std::vector<std::string> lines(std::begin(english_lines), std::end(english_lines));
  std::int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<std::int64_t>(line.size());
  for (auto _ : state) {
    for (const std::string& line : lines) {
      const int at = match_line(search, line.data(), static_cast<int>(line.size()));
      benchmark::DoNotOptimize(at);
    }
  }
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(lines.size() * state.iterations()));
}
BENCHMARK(BM_MatchLine)->DenseRange(0, std::size(match_cases) - 1);

// The longest line (1024 bytes) and the longest pattern (100 bytes), the
// only occurrence at the line's end: offset 924. Without and with folding.
void BM_MatchLongLine(benchmark::State& state) {
  const bool fold = state.range(0) != 0;
  state.SetLabel(fold ? "ignore_case" : "plain");
  std::string pat;
  for (int i = 0; i < 100; ++i) pat += static_cast<char>('a' + (i * 7) % 26);
  const PreparedSearch& search = prepare(pat, fold ? "i" : "");
  std::string line;
  for (std::size_t i = 0; line.size() < 924; ++i) line += english_lines[i % std::size(english_lines)];
  line.resize(924);
  line += pat;
  for (auto _ : state) {
    const int at = match_line(search, line.data(), static_cast<int>(line.size()));
    benchmark::DoNotOptimize(at);
    if (at != 924) {
      state.SkipWithError("the occurrence at the end was not found");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(line.size() * state.iterations()));
}
BENCHMARK(BM_MatchLongLine)->Arg(0)->Arg(1);

}  // namespace
}  // namespace litseek
