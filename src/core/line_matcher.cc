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

#include "base/text.h"

namespace litseek {

// A line holds at most line_buffer_size bytes, so a sentinel step (which
// adds LARGE) is the only step that can land above LARGE; see above.
inline constexpr std::uint16_t sentinel_base = line_buffer_size + 1;
char* LineBuffer = nullptr;
ScanState scan{};

namespace {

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

// Without folding CaseMap is the identity, so the plain instantiation skips
// the lookup.
template <bool Fold>
inline unsigned char map_byte(const unsigned char* case_map, unsigned char c) {
  if constexpr (Fold) {
    return case_map[c];
  } else {
    return c;
  }
}

// The trace the search runs with: every call vanishes.
struct NoTrace {
  void operator()(MatchEvent, unsigned) const {}
};

// The match of one line t[1..n] (n <= 1024) under s, in ten steps: the
// 0-based offset of the match, or -1. Reads only t[1..n] and s.
//  1. The empty pattern matches at offset 0; a line shorter than the
//     pattern (an empty line among them) has no match.
//  2. The window's end starts at m, or at n under the end anchor.
//  3. A resume point past the line's end: no match.
//  4. The skip loop adds the SkipTable entry of t[k] to k while k <= n;
//     the sentinel ends it at the pattern's last byte.
//  5. Ended at LARGE or below, the loop ran off the line: no match.
//  6. The candidate ends at p = k - LARGE. Under the start anchor it must
//     end at m; a later candidate ends further right, so none is tried.
//  7. Verification compares the bytes before t[p] right to left.
//  8. A verified candidate under the word option is refused when a word
//     character stands right before or after it.
//  9. A verified candidate not refused is the match.
// 10. Otherwise a shift, by the entry of the byte where verification
//     stopped but never to less than p + 1, and step 3 again.
// Hot: every line of the input passes through here; measure with bench/
// (litseek_bench --benchmark_filter=Match) before changing. Instantiating a
// plain copy without the CaseMap lookup took the rare-pattern row from 4.8
// to 6.4 GB/s, and a 1024-byte line from 2.8 to 3.8 GB/s.
template <bool Fold, class Trace>
inline int match_in_line(const PreparedSearch& s, const unsigned char* line, unsigned n,
                         Trace trace) {
  const unsigned m = s.pattern_length;
  // 1. The empty pattern matches every line, empty or not, at offset 0,
  // whatever the anchors and the word option say.
  if (m == 0) return 0;
  if (n < m) return -1;

  const unsigned char* const pat = reinterpret_cast<const unsigned char*>(s.pattern.chars);
  const unsigned char* const case_map = s.CaseMap;
  const std::uint16_t* const skip = s.SkipTable;
  const unsigned large = s.LARGE;
  const bool at_start = s.options.at_line_start != 0;
  const bool whole_word = s.options.whole_word != 0;
  auto t = [line](unsigned k) { return line[k - 1]; };  // t[k], 1 <= k <= n

  unsigned k = s.options.at_line_end ? n : m;  // 2
  for (;;) {
    if (k > n) return -1;  // 3
    // 4. The skip loop; the sentinel ends it when t[k] is pattern[m].
    do {
      trace(MatchEvent::fetch, k);
      k += skip[map_byte<Fold>(case_map, t(k))];
    } while (k <= n);
    if (k <= large) return -1;  // 5: ran off the line
    const unsigned p = k - large;  // 6
    trace(MatchEvent::candidate, p);
    if (at_start && p != m) return -1;

    // 7. Right to left; t[p] already equals pattern[m].
    const unsigned limit = p + 1;
    k = p - 1;
    unsigned j = m - 1;
    while (j > 0) {
      trace(MatchEvent::compare, k);
      if (map_byte<Fold>(case_map, t(k)) != pat[j - 1]) break;
      --k;
      --j;
    }
    if (j == 0) {  // t[k+1..p] is the pattern; k is its 0-based offset
      // 8. The word test looks at the bytes as they are, not case-mapped.
      const bool rejected =
          whole_word && ((k > 0 && is_word_char(t(k))) || (p < n && is_word_char(t(p + 1))));
      if (!rejected) return static_cast<int>(k);  // 9
      trace(MatchEvent::word_reject, k);
    }
    // 10. The sentinel counts as 0; a candidate at offset 0 has no byte
    // where verification stopped.
    unsigned d = 0;
    if (k > 0) {
      d = skip[map_byte<Fold>(case_map, t(k))];
      if (d == large) d = 0;
    }
    k = k + d > limit ? k + d : limit;
    trace(MatchEvent::shift, k);
  }
}

template <class Trace>
int match_traced_by(const PreparedSearch& s, const char* t, int n, Trace trace) {
  assert(n >= 0 && n <= line_buffer_size);
  const auto* line = reinterpret_cast<const unsigned char*>(t);
  const unsigned length = static_cast<unsigned>(n);
  return s.options.ignore_case ? match_in_line<true>(s, line, length, trace)
                               : match_in_line<false>(s, line, length, trace);
}

}  // namespace

void build_case_map(PreparedSearch& s) {
  for (int b = 0; b < 256; ++b) s.CaseMap[b] = static_cast<unsigned char>(b);
  if (s.options.ignore_case)
    for (int b = 'a'; b <= 'z'; ++b) s.CaseMap[b] = static_cast<unsigned char>(b - 32);
}

void build_skip_table(PreparedSearch& s) {
  if (s.options.ignore_case) upcase_string(s.pattern);
  const std::uint16_t m = s.pattern.length;
  s.pattern_length = m;
  for (std::uint16_t& entry : s.SkipTable) entry = m;
  // Ascending, so the last occurrence of a byte decides its entry.
  for (std::uint16_t i = 1; i <= m; ++i)
    s.SkipTable[static_cast<unsigned char>(s.pattern.chars[i - 1])] =
        static_cast<std::uint16_t>(m - i);
  s.LARGE = static_cast<std::uint16_t>(m + sentinel_base);
  if (m >= 1) s.SkipTable[static_cast<unsigned char>(s.pattern.chars[m - 1])] = s.LARGE;
}

int match_line(const PreparedSearch& s, const char* t, int n) {
  return match_traced_by(s, t, n, NoTrace{});
}

int match_line_traced(const PreparedSearch& s, const char* t, int n,
                      function_ref<void(MatchEvent event, unsigned position)> trace) {
  return match_traced_by(s, t, n, trace);
}

void reset_line_matcher_state() {
  LineBuffer = nullptr;
  scan = ScanState{};
}

}  // namespace litseek
