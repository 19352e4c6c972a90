// Fuzz target: the line matcher, match_line against a naive search.
//
// Input: byte 0 the options (bit 0 ignore case, bit 1 start anchor, bit 2
// end anchor, bit 3 whole word), byte 1 the pattern length m (value % 101),
// then the m pattern bytes (fewer when the input ends first), then the line,
// at most 1024 bytes.
//
// Properties:
// - match_line(t, n) on a heap copy of exactly n bytes reads nothing
//   outside it (AddressSanitizer), and gives the offset of the leftmost
//   occurrence that satisfies every chosen condition, or -1, as a naive
//   search does: the bytes equal with 'a'..'z' folded to 'A'..'Z' under
//   ignore case (no other byte), the start anchor asks for offset 0, the end
//   anchor for an occurrence that ends the line, the word option for no
//   word character (0-9, A-Z, a-z, _) right before or after it within the
//   line; the empty pattern matches every line at offset 0, whatever the
//   anchor and word options;
// - match_line_traced gives the same offset, and every position its trace
//   reports lies within the line (fetch and compare 1..n);
// - the tables: the pattern as compared is the argument upper-cased under
//   ignore case, pattern_length is m, LARGE is m + 1025, SkipTable holds m - i for
//   the last position i of each byte of the pattern (m for the others) and
//   LARGE for the pattern's last byte, and CaseMap folds exactly 'a'..'z'.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/driver.h"
#include "core/line_matcher.h"
#include "core/options.h"
#include "dos/host.h"

#define LITSEEK_FUZZ_TARGET "matcher fuzz"
#include "fuzz_check.h"

namespace litseek {
namespace {

unsigned char fold(unsigned char c, bool ignore_case) {
  return (ignore_case && c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

struct Choice {
  bool ignore_case, at_start, at_end, whole_word;
};

int naive(const unsigned char* t, std::size_t n, const unsigned char* p, std::size_t m,
          Choice o) {
  if (m == 0) return 0;
  for (std::size_t k = 0; k + m <= n; ++k) {
    bool equal = true;
    for (std::size_t i = 0; i < m && equal; ++i)
      equal = fold(t[k + i], o.ignore_case) == fold(p[i], o.ignore_case);
    if (!equal) continue;
    if (o.at_start && k != 0) continue;
    if (o.at_end && k + m != n) continue;
    if (o.whole_word && ((k > 0 && word_char(t[k - 1])) || (k + m < n && word_char(t[k + m]))))
      continue;
    return static_cast<int>(k);
  }
  return -1;
}

}  // namespace
}  // namespace litseek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace litseek;
  if (size < 2) return 0;
  const Choice o{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0, (data[0] & 8) != 0};
  std::size_t m = data[1] % (bounded_capacity + 1);
  if (m > size - 2) m = size - 2;
  const std::uint8_t* given = data + 2;
  std::size_t n = size - 2 - m;
  if (n > static_cast<std::size_t>(line_buffer_size)) n = line_buffer_size;

  reset_program_state();
  host_use_posix();
  std::string letters;
  if (o.ignore_case) letters += 'i';
  if (o.at_start) letters += '^';
  if (o.at_end) letters += '$';
  if (o.whole_word) letters += 'w';
  const PreparedSearch& s =
      set_search(letters, std::string_view(reinterpret_cast<const char*>(given), m));
  const BoundedString& compared = s.pattern;

  // The tables.
  REQUIRE(s.pattern_length == m, s.pattern_length, static_cast<long>(m));
  REQUIRE(compared.length == m, compared.length, static_cast<long>(m));
  REQUIRE(s.LARGE == m + 1025, s.LARGE, static_cast<long>(m));
  for (std::size_t i = 0; i < m; ++i)
    REQUIRE(static_cast<unsigned char>(compared.chars[i]) == fold(given[i], o.ignore_case),
            static_cast<long>(i));
  for (int b = 0; b < 256; ++b) {
    unsigned char want_map = fold(static_cast<unsigned char>(b), o.ignore_case);
    REQUIRE(s.CaseMap[b] == want_map, b, s.CaseMap[b]);
    long want = static_cast<long>(m);
    for (std::size_t i = 1; i <= m; ++i)
      if (static_cast<unsigned char>(compared.chars[i - 1]) == b) want = static_cast<long>(m - i);
    if (m >= 1 && static_cast<unsigned char>(compared.chars[m - 1]) == b) want = s.LARGE;
    REQUIRE(s.SkipTable[b] == want, b, s.SkipTable[b]);
  }

  // The line, in a block of exactly n bytes.
  std::unique_ptr<char[]> line(new char[n]);
  std::memcpy(line.get(), given + m, n);
  const char* t = line.get();

  const int want = naive(given + m, n, given, m, o);
  const int got = match_line(s, t, static_cast<int>(n));
  REQUIRE(got == want, got, want);

  int traced = match_line_traced(s, t, static_cast<int>(n), [&](MatchEvent event, unsigned at) {
    if (event == MatchEvent::fetch || event == MatchEvent::compare)
      REQUIRE(at >= 1 && at <= n, static_cast<long>(event), static_cast<long>(at));
  });
  REQUIRE(traced == want, traced, want);

  host_use_posix();
  return 0;
}
