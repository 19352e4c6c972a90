// Micro-benchmarks of the byte finder: finding a pattern in, and counting
// the line pieces of, a 1 MiB span of CR LF English-like text held in
// memory. Figures are bytes per second; run with
// --benchmark_filter=ByteFinder.
#include <benchmark/benchmark.h>

#include <string>

#include "core/byte_finder.h"

namespace litseek {
namespace {

// Times three operations over one shared in-memory text: a plain or folded search, a search that
// also counts, and a count alone. The text is built on first use, which each benchmark reaches
// before its timed loop, so building it is never timed. Patterns are likewise prepared once,
// outside the loop.
const std::string& text() {
  static const std::string t = [] {
    const char* const words[] = {"the", "quick", "survey", "of", "harbour", "was", "finished",
                                 "before", "tide", "turned", "and", "boats", "in", "night"};
    std::string s;
    unsigned state = 12345;
    while (s.size() < (1u << 20)) {
      std::string line;
      // Gives 3 to 14 words a line; the starting state 12345 leaves 9 modulo 12, so the first line
      // has 12.
      int n = 3 + static_cast<int>(state % 12);
      for (int i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        line += words[(state >> 16) % 14];
        line += ' ';
      }
      s += line + "\r\n";
    }
    return s;
  }();
  return t;
}

unsigned char upper_map[256];

void find(benchmark::State& state, const char* pattern, bool fold, bool vectors) {
  // Must be filled before the pattern is prepared from it; 'a' (97) maps to 65, and bytes outside
  // a to z map to themselves.
  for (int b = 0; b < 256; ++b)
    upper_map[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 32 : b);
  const BytePattern p = prepare_byte_pattern(pattern, upper_map, fold, vectors);
  const auto* data = reinterpret_cast<const unsigned char*>(text().data());
  for (auto _ : state) {
    const std::size_t at = find_in_span(p, data, text().size());
    benchmark::DoNotOptimize(at);
  }
  // Charging the full text per iteration holds only for a pattern that never occurs; an early
  // match would inflate the figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void count(benchmark::State& state, bool vectors) {
  const auto* data = reinterpret_cast<const unsigned char*>(text().data());
  for (auto _ : state) {
    const std::uint64_t n = count_pieces(data, text().size(), vectors);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void find_count(benchmark::State& state, const char* pattern) {
  const BytePattern p = prepare_byte_pattern(pattern, nullptr, false, true, 0x1A, '\r');
  const auto* data = reinterpret_cast<const unsigned char*>(text().data());
  for (auto _ : state) {
    // Reset inside the loop so that no iteration starts from the previous one's total.
    std::uint64_t pieces = 0;
    std::size_t line_start = 0;
    const std::size_t at = find_counting(p, data, text().size(), &pieces, &line_start);
    benchmark::DoNotOptimize(at);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The captured name is reported after the function's, as in find/ByteFinderAbsent, so the
// ByteFinder filter selects it.
BENCHMARK_CAPTURE(find, ByteFinderAbsent, "Quetzalcoatl", false, true);
BENCHMARK_CAPTURE(find_count, ByteFinderAbsentCounting, "Quetzalcoatl");
BENCHMARK_CAPTURE(find, ByteFinderAbsentScalar, "Quetzalcoatl", false, false);
BENCHMARK_CAPTURE(find, ByteFinderAbsentFold, "QUETZALCOATL", true, true);
BENCHMARK_CAPTURE(find, ByteFinderAbsentFoldScalar, "QUETZALCOATL", true, false);
BENCHMARK_CAPTURE(count, ByteFinderCountPieces, true);
BENCHMARK_CAPTURE(count, ByteFinderCountPiecesScalar, false);

}  // namespace
}  // namespace litseek
