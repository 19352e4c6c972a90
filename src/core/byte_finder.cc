// The byte finder: the filter pair's choice, the scalar, SSE2 and AVX2
// search loops, and the piece counter.
#include "core/byte_finder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/crlf.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LITSEEK_X86 1
#endif

namespace litseek {

namespace {

// Rough byte frequencies of English text in CR LF lines (per 10,000 bytes),
// used only to choose which pattern bytes the filter looks for: a wrong
// guess costs speed, never a result.
constexpr auto byte_weight = [] {
  struct Table {
    std::uint16_t w[256] = {};
  } t;
  for (int b = 0; b < 256; ++b) t.w[b] = 1;
  for (int b = 0x20; b < 0x7F; ++b) t.w[b] = 8;  // punctuation, symbols
  const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
  const std::uint16_t lower[] = {1000, 730, 660, 640, 600, 580, 550, 520, 490, 350, 330,
                                 230,  220, 200, 190, 180, 160, 160, 120, 120, 80,  60,
                                 12,   11,  8,   6};
  for (int i = 0; i < 26; ++i) {
    t.w[static_cast<unsigned char>(letters[i])] = lower[i];
    t.w[static_cast<unsigned char>(letters[i] - 32)] = static_cast<std::uint16_t>(lower[i] / 12 + 2);
  }
  for (int b = '0'; b <= '9'; ++b) t.w[b] = 30;
  t.w[0x20] = 1600;                 // blank
  t.w[cr] = t.w[lf] = 170;          // one pair per line
  t.w[0x2C] = t.w[0x2E] = 100;      // ',' and '.'
  return t;
}();

unsigned char other_case(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}

inline bool verify(const BytePattern& f, const unsigned char* at) {
  if (!f.fold) {
    // A short pattern byte by byte, and a long one's last byte first,
    // inline: a call of memcmp for each candidate took the count of lines
    // with 'in' over the 1 GiB corpus from 0.63 s to 0.67 s on one
    // processor, and cost 'marmalade', whose pair agrees once in 860 bytes,
    // 1 ms.
    if (f.length <= 16) {
      for (std::size_t j = 0; j < f.length; ++j)
        if (at[j] != f.bytes[j]) return false;
      return true;
    }
    return at[f.length - 1] == f.bytes[f.length - 1] && std::memcmp(at, f.bytes, f.length) == 0;
  }
  for (std::size_t j = 0; j < f.length; ++j)
    if (f.fold_map[at[j]] != f.bytes[j]) return false;
  return true;
}

// Whether data[z] (z < n) ends the search as a stop byte: it is one, and
// with stop pairs the byte after it is another or stop_next, or the span
// ends after it.
inline bool stop_at(const BytePattern& f, const unsigned char* data, std::size_t z, std::size_t n) {
  if (data[z] != f.stop) return false;
  if (!f.stop_pairs || z + 1 >= n) return true;
  return data[z + 1] == f.stop || data[z + 1] == f.stop_next;
}

inline bool pair_at(const BytePattern& f, const unsigned char* at) {
  unsigned char a = at[f.at_first], b = at[f.at_second];
  return (a == f.first || a == f.first_alt) && (b == f.second || b == f.second_alt);
}

// Candidates from `from` to the last start n - m, one position at a time;
// with Stop, the stop byte too, anywhere before n.
template <bool Stop>
std::size_t find_tail(const BytePattern& f, const unsigned char* data, std::size_t from,
                      std::size_t n) {
  for (std::size_t p = from; p < n; ++p) {
    if (Stop && stop_at(f, data, p, n)) return p;
    if (p + f.length > n) {
      if (!Stop) return n;
      continue;
    }
    if (pair_at(f, data + p) && verify(f, data + p)) return p;
  }
  return n;
}

std::size_t find_empty(const BytePattern&, const unsigned char*, std::size_t) { return 0; }

std::size_t find_scalar_plain(const BytePattern& f, const unsigned char* data, std::size_t n) {
  const std::size_t m = f.length;
  if (n < m) return n;
  if (!f.fold || f.first == f.first_alt) {
    // memchr on the rarest byte, then the rest.
    const std::size_t at = f.at_first;
    std::size_t p = 0;
    while (p + m <= n) {
      const void* hit = std::memchr(data + p + at, f.first, n - m + 1 - p);
      if (hit == nullptr) return n;
      std::size_t q = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data) - at;
      if (verify(f, data + q)) return q;
      p = q + 1;
    }
    return n;
  }
  return find_tail<false>(f, data, 0, n);
}

// The first stop in data[from..to) of the span data[0..n), or to.
std::size_t first_stop(const BytePattern& f, const unsigned char* data, std::size_t from,
                       std::size_t to, std::size_t n) {
  while (from < to) {
    const void* hit = std::memchr(data + from, f.stop, to - from);
    if (hit == nullptr) break;
    const std::size_t z = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (stop_at(f, data, z, n)) return z;
    from = z + 1;
  }
  return to;
}

// The first stop z, then an occurrence that starts before it.
std::size_t find_scalar(const BytePattern& f, const unsigned char* data, std::size_t n) {
  if (!f.has_stop) return find_scalar_plain(f, data, n);
  const std::size_t z = first_stop(f, data, 0, n, n);
  const std::size_t reach = std::min(n, z + f.length);
  const std::size_t at = find_scalar_plain(f, data, reach);
  return at < reach && at < z ? at : z;
}

#if LITSEEK_X86
// The first position p + i, for the bits i of mask from the lowest up, that
// holds the stop byte or an occurrence (a candidate within last, verified):
// true and *at, or false when none does. The vector loops' common step.
template <bool Stop>
inline bool first_in_mask(const BytePattern& f, const unsigned char* data, std::size_t p,
                          unsigned mask, bool fits, std::size_t last, std::size_t n,
                          std::size_t* at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(mask));
    if ((Stop && stop_at(f, data, q, n)) || (fits && q <= last && verify(f, data + q))) {
      *at = q;
      return true;
    }
  }
  return false;
}

// 16 positions per step: the pair of filter bytes compared at once.
// Hot: measure with bench/ before changing.
template <bool Stop>
std::size_t find_sse2(const BytePattern& f, const unsigned char* data, std::size_t n) {
  const std::size_t m = f.length;
  if (!Stop && n < m) return n;
  const __m128i stop_v = _mm_set1_epi8(static_cast<char>(f.stop));
  const __m128i f1 = _mm_set1_epi8(static_cast<char>(f.first));
  const __m128i f1a = _mm_set1_epi8(static_cast<char>(f.first_alt));
  const __m128i f2 = _mm_set1_epi8(static_cast<char>(f.second));
  const __m128i f2a = _mm_set1_epi8(static_cast<char>(f.second_alt));
  const std::size_t reach = std::max(f.at_first, f.at_second) + 16;
  // With a stop byte the search runs even where the pattern cannot fit.
  const bool fits = n >= m;
  const std::size_t last = fits ? n - m : 0;
  std::size_t p = 0;
  for (; p + reach <= n; p += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + f.at_first));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + f.at_second));
    __m128i ea = _mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f1a));
    __m128i eb = _mm_or_si128(_mm_cmpeq_epi8(b, f2), _mm_cmpeq_epi8(b, f2a));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ea, eb)));
    if (Stop) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
      mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, stop_v)));
    }
    std::size_t q;
    if (first_in_mask<Stop>(f, data, p, mask, fits, last, n, &q)) return q;
  }
  return find_tail<Stop>(f, data, p, n);
}

// 64 bits from the byte masks of two 32-byte halves.
__attribute__((target("avx2"))) inline std::uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

// The AVX2 filter's bytes, as vectors. A filter byte's two forms under
// ignore case differ in bit 0x20 alone ('Q' and 'q'), so one OR and one
// compare take both: x | 0x20 == 'q' holds for 'Q' and 'q' and no other
// byte. Alt: one of the pair has two forms (else the OR is left out).
struct FilterVectors {
  __m256i first, first_bit, second, second_bit, stop, stop_next;
};

__attribute__((target("avx2"))) inline FilterVectors filter_vectors(const BytePattern& f) {
  const unsigned char first_bit = f.first ^ f.first_alt, second_bit = f.second ^ f.second_alt;
  return {_mm256_set1_epi8(static_cast<char>(f.first | first_bit)),
          _mm256_set1_epi8(static_cast<char>(first_bit)),
          _mm256_set1_epi8(static_cast<char>(f.second | second_bit)),
          _mm256_set1_epi8(static_cast<char>(second_bit)),
          _mm256_set1_epi8(static_cast<char>(f.stop)),
          _mm256_set1_epi8(static_cast<char>(f.stop_next))};
}

// The byte mask of the 32 candidates from at: lane k is set where the
// filter pair stands at at + k, or (with Stop) the stop byte at
// at + at_first + k. The stop byte is looked for in the bytes already
// loaded for the first filter byte, which saves a load and a compare of
// every 32 bytes; the stop byte's lane then lies at_first before it.
// Pairs: only a stop byte followed by another or by stop_next is a lane
// (the byte after each loaded too, up to at + at_first + 32): compressed
// data hold a Ctrl-Z in 256, a lane in two steps of 128 in five, each a
// walk of the step's candidates, where text puts none. The load costs the
// count of a rare literal in CR LF text a tenth, so find_avx2 takes it on
// only for a span where lone stop bytes have cost it lone_stops_most walks.
constexpr int lone_stops_most = 8;
template <bool Stop, bool Alt, bool Pairs = false>
__attribute__((target("avx2"))) inline __m256i stop_lanes(const BytePattern& f,
                                                           const unsigned char* at,
                                                           const FilterVectors& v, __m256i a) {
  const __m256i stop = _mm256_cmpeq_epi8(a, v.stop);
  if (!Pairs) return stop;
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.at_first + 1));
  return _mm256_and_si256(
      stop, _mm256_or_si256(_mm256_cmpeq_epi8(b, v.stop), _mm256_cmpeq_epi8(b, v.stop_next)));
}

// Whether a stop byte stands among the 128 candidates' stop lanes from at.
__attribute__((target("avx2"))) inline bool stops_in_step(const BytePattern& f,
                                                         const unsigned char* at,
                                                         const FilterVectors& v) {
  const unsigned char* first = at + f.at_first;
  const __m256i z = _mm256_or_si256(
      _mm256_or_si256(
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first)), v.stop),
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 32)), v.stop)),
      _mm256_or_si256(
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 64)), v.stop),
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 96)), v.stop)));
  return !_mm256_testz_si256(z, z);
}

// The lanes where the filter pair agrees, a holding the 32 bytes at the
// first filter byte's offset and b those at the second's.
template <bool Alt>
__attribute__((target("avx2"))) inline __m256i pair_lanes(__m256i a, __m256i b,
                                                           const FilterVectors& v) {
  __m256i ea = _mm256_cmpeq_epi8(Alt ? _mm256_or_si256(a, v.first_bit) : a, v.first);
  __m256i eb = _mm256_cmpeq_epi8(Alt ? _mm256_or_si256(b, v.second_bit) : b, v.second);
  return _mm256_and_si256(ea, eb);
}

// The lanes of the 32 candidates from at where the third filter byte
// agrees.
template <bool Alt>
__attribute__((target("avx2"))) inline __m256i third_lanes(const BytePattern& f,
                                                            const unsigned char* at) {
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.at_third));
  const unsigned char third_bit = f.third ^ f.third_alt;
  return _mm256_cmpeq_epi8(
      Alt ? _mm256_or_si256(c, _mm256_set1_epi8(static_cast<char>(third_bit))) : c,
      _mm256_set1_epi8(static_cast<char>(f.third | third_bit)));
}

template <bool Stop, bool Alt, bool Pairs = false>
__attribute__((target("avx2"))) inline __m256i candidates(const BytePattern& f,
                                                           const unsigned char* at,
                                                           const FilterVectors& v) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.at_first));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.at_second));
  __m256i pair = pair_lanes<Alt>(a, b, v);
  return Stop ? _mm256_or_si256(pair, stop_lanes<Stop, Alt, Pairs>(f, at, v, a)) : pair;
}

// candidates with the third byte looked at too: fewer lanes for the
// candidate walk, where each costs a branch that goes either way. Its
// vectors are made here, on the rare path, and not held in registers
// through the loop (held, they pushed the loop's own to the stack).
template <bool Stop, bool Alt, bool Pairs = false>
__attribute__((target("avx2"))) inline __m256i candidates3(const BytePattern& f,
                                                            const unsigned char* at,
                                                            const FilterVectors& v) {
  __m256i three = _mm256_and_si256(candidates<false, Alt>(f, at, v), third_lanes<Alt>(f, at));
  if (!Stop) return three;
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + f.at_first));
  return _mm256_or_si256(three, stop_lanes<Stop, Alt, Pairs>(f, at, v, a));
}

// The first stop in data[0..k), k <= n, or k: a call of memchr costs more
// than the loop over the few bytes most patterns have before their first
// filter byte, and a common pattern ('in', searched from each line after a
// hit) asks for them some 7 million times over the 1 GiB corpus.
inline std::size_t stop_before(const BytePattern& f, const unsigned char* data, std::size_t k,
                               std::size_t n) {
  if (k > 16) return first_stop(f, data, 0, k, n);
  std::size_t z = 0;
  while (z < k && !stop_at(f, data, z, n)) ++z;
  return z;
}

// The first occurrence that starts in [from, z), z the first stop byte of
// the span, or z when none does: none starts before from.
std::size_t before_stop(const BytePattern& f, const unsigned char* data, std::size_t from,
                        std::size_t z, std::size_t n) {
  return std::min(z, find_tail<false>(f, data, from, std::min(n, z + f.length)));
}

// The result among the lanes of mask, candidates from p as `candidates`
// marks them, or false when none is: an occurrence, or the first stop byte
// (or an occurrence before it). A lane's stop byte stands stop_lane on from
// its candidate (at_first, or the byte classes' offset). No occurrence
// starts before p, and no stop byte stands before p + stop_lane.
template <bool Stop>
inline bool first_candidate(const BytePattern& f, const unsigned char* data, std::size_t p,
                            std::uint64_t mask, bool fits, std::size_t last, std::size_t n,
                            std::size_t* at, std::size_t stop_lane) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t q = p + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (Stop && stop_at(f, data, q + stop_lane, n)) {
      *at = before_stop(f, data, q, q + stop_lane, n);
      return true;
    }
    if (fits && q <= last && verify(f, data + q)) {
      *at = q;
      return true;
    }
  }
  return false;
}

template <bool Stop>
inline bool first_candidate(const BytePattern& f, const unsigned char* data, std::size_t p,
                            std::uint64_t mask, bool fits, std::size_t last, std::size_t n,
                            std::size_t* at) {
  return first_candidate<Stop>(f, data, p, mask, fits, last, n, at, f.at_first);
}

// The positions from p on that no whole step of 32 reaches (p + ahead + 32
// > n; ahead: the bytes a step reads past its last candidate, as find_avx2
// has it): one step of 32 that ends where the last reach ends, its lanes
// before p left out, where the span holds one (a small file is mostly such
// a tail: one position at a time, it took some 270 instructions a file of
// the 100,000 file arguments). The few positions after its lanes (ahead of
// them, fewer than the step reads past its last) go one at a time.
template <bool Stop, bool Alt, bool Pairs>
__attribute__((target("avx2"))) inline std::size_t last_step(const BytePattern& f,
                                                              const unsigned char* data,
                                                              std::size_t p, std::size_t n,
                                                              std::size_t ahead,
                                                              const FilterVectors& v) {
  if (n < ahead + 32 || p >= n) return find_tail<Stop>(f, data, p, n);
  const std::size_t from = n - ahead - 32;  // p > from
  std::size_t q;
  if (p - from < 32) {
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(candidates<Stop, Alt, Pairs>(f, data + from, v))) &
        ~((1u << (p - from)) - 1u);
    if (first_candidate<Stop>(f, data, from, mask, n >= f.length, n - std::min(n, f.length), n, &q))
      return q;
  }
  return find_tail<Stop>(f, data, from + 32, n);
}

// The 32 bytes that stand shift bytes (0 < shift < 32) after those of a,
// where b holds the 32 after a's.
template <int Shift>
__attribute__((target("avx2"))) inline __m256i bytes_after(__m256i a, __m256i b) {
  const __m256i middle = _mm256_permute2x128_si256(a, b, 0x21);  // a's high half, b's low
  if constexpr (Shift < 16) return _mm256_alignr_epi8(middle, a, Shift);
  if constexpr (Shift == 16) return middle;
  return _mm256_alignr_epi8(b, middle, Shift - 16);
}

// The lanes of 32 candidates whose nearer filter byte is in near and the
// farther in far (Swap: the first filter byte is the farther one): the pair
// agrees (and, where third is given, the third filter byte), or the first
// filter byte's place holds the stop byte.
template <bool Swap>
__attribute__((target("avx2"))) inline __m256i pair_or_stop(__m256i near, __m256i far,
                                                            const FilterVectors& v) {
  const __m256i x = Swap ? far : near, y = Swap ? near : far;
  return _mm256_or_si256(pair_lanes<false>(x, y, v), _mm256_cmpeq_epi8(x, v.stop));
}
template <bool Swap>
__attribute__((target("avx2"))) inline __m256i pair_or_stop(__m256i near, __m256i far,
                                                            __m256i third,
                                                            const FilterVectors& v) {
  const __m256i x = Swap ? far : near, y = Swap ? near : far;
  return _mm256_or_si256(_mm256_and_si256(pair_lanes<false>(x, y, v), third),
                         _mm256_cmpeq_epi8(x, v.stop));
}

// The 64 or 128 bytes prefetch_distance bytes on from a step, asked for
// now: a file's mapped stretch is read from memory, not from a cache a read
// has just filled, and the processor's own prefetch does not cross a page.
// On the absent literal over the 1 GiB corpus, mapped, on one processor:
// 108 ms without, 85 ms 1 KiB ahead, 91-95 ms at 512 bytes, 2 and 4 KiB.
constexpr std::size_t prefetch_distance = 1024;
inline void prefetch_line(const unsigned char* step) {
  _mm_prefetch(reinterpret_cast<const char*>(step + prefetch_distance), _MM_HINT_T0);
}
inline void prefetch_step(const unsigned char* step) {
  prefetch_line(step);
  prefetch_line(step + 64);
}

// find_avx2's steps of 128 from p (data + p + the nearer filter offset
// aligned to 32, but in a short span), passed over while no lane of a step
// would be a candidate: the first step that may hold one, or the step whose
// loads would reach past n (lo + 160 or at_third + 128 bytes on from it, lo
// the nearer offset), for find_avx2 to go on from. For a pattern whose
// filter bytes stand Distance (1..31) apart, the first of them the nearer
// one or (Swap) the farther: the farther byte's vectors are made of the
// nearer one's aligned loads, shifted, in place of a load of their own.
// That load straddled two cache lines in every second vector, and the
// loads of bytes a read has just left in the cache are what the loop waits
// on: counted over the 1 GiB corpus on one processor, the rare literal took
// 134 ms against 141 ms, the absent one 141 ms against 147 ms (the floor:
// 121 ms).
// Hot: measure with bench/ before changing.
template <int Distance, bool Swap>
__attribute__((target("avx2"))) std::size_t pass_quiet_steps(const BytePattern& f,
                                                             const unsigned char* data,
                                                             std::size_t p, std::size_t n) {
  const std::size_t lo = Swap ? f.at_second : f.at_first;
  const bool three = f.at_third != f.at_second;
  const std::size_t reach = std::max(lo + 160, f.at_third + 128);
  const FilterVectors v = filter_vectors(f);
  for (; p + reach <= n; p += 128) {
    // Aligned where find_avx2 aligned its steps (not so in a short span).
    const auto* at = reinterpret_cast<const __m256i*>(data + p + lo);
    prefetch_step(data + p);
    const __m256i a0 = _mm256_loadu_si256(at), a1 = _mm256_loadu_si256(at + 1);
    const __m256i a2 = _mm256_loadu_si256(at + 2), a3 = _mm256_loadu_si256(at + 3);
    const __m256i a4 = _mm256_loadu_si256(at + 4);
    const __m256i b0 = bytes_after<Distance>(a0, a1), b1 = bytes_after<Distance>(a1, a2);
    const __m256i b2 = bytes_after<Distance>(a2, a3), b3 = bytes_after<Distance>(a3, a4);
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(pair_or_stop<Swap>(a0, b0, v),
                                        pair_or_stop<Swap>(a1, b1, v)),
                        _mm256_or_si256(pair_or_stop<Swap>(a2, b2, v),
                                        pair_or_stop<Swap>(a3, b3, v)));
    if (_mm256_testz_si256(any, any)) continue;
    if (!three) return p;
    // A step where the pair agrees: its third byte looked at here, as
    // find_avx2's walk would (the pair of the absent literal agrees in one
    // step in 24, and each return to the loop and back cost more than the
    // look).
    const unsigned char* const step = data + p;
    const __m256i all = _mm256_or_si256(
        _mm256_or_si256(pair_or_stop<Swap>(a0, b0, third_lanes<false>(f, step), v),
                        pair_or_stop<Swap>(a1, b1, third_lanes<false>(f, step + 32), v)),
        _mm256_or_si256(pair_or_stop<Swap>(a2, b2, third_lanes<false>(f, step + 64), v),
                        pair_or_stop<Swap>(a3, b3, third_lanes<false>(f, step + 96), v)));
    if (!_mm256_testz_si256(all, all)) return p;
  }
  return p;
}

// The largest product of the pair's byte weights (byte_weight) that
// pass_quiet_steps takes: 'hippopotamus' (p and m, 26,400) but not
// 'marmalade' (m and l, 72,600) or 'in' (348,000).
constexpr unsigned quiet_pair_weight_most = 40000;

// pass_quiet_steps for the distances 1 to 31, in that order.
template <bool Swap, std::size_t... D>
constexpr std::array<StepsFn, sizeof...(D)> quiet_steps_table(std::index_sequence<D...>) {
  return {pass_quiet_steps<static_cast<int>(D) + 1, Swap>...};
}

// The same as the SSE2 loop, where the processor has AVX2: 128 positions a
// step, the candidate masks of four vectors OR-ed and tested once, then 32 a
// step for the rest. The absent literal of the benchmark corpus has a
// candidate in one step of 128 in 27, so the step is mostly the four
// vectors' compares and one test. Against 32 positions a step, a mask taken
// of each vector and the stop byte compared in a load of its own, the
// filter over the 1 GiB corpus in 128 KiB pieces went from 82 ms to 39 ms
// on one processor, the loads at at_first aligned to 32 bytes took it to
// 35 ms, and a step's candidates walked as two 64-bit masks to 34 ms. In a
// step where the pair agrees, a third byte looked at before the walk took
// it to 32 ms, and 'marmalade' (one step in 7) from 51 ms to 45 ms.
// Hot: measure with bench/ before changing.
//
// Three: the pattern has a third filter byte (at_third != at_second). A
// template argument, so that where it has one the four candidate vectors
// are dead after the step's test: held for the walk of a pattern without
// one, one of them went to the stack and back in every step (3-4 % of the
// rare and absent literals' time on one processor).
template <bool Stop, bool Alt, bool Three, bool Pairs = false>
__attribute__((target("avx2"))) std::size_t find_avx2(const BytePattern& f,
                                                       const unsigned char* data,
                                                       std::size_t n) {
  const std::size_t m = f.length;
  if (!Stop && n < m) return n;
  // The stop bytes the vectors do not see: those before at_first.
  if (Stop) {
    const std::size_t k = std::min(f.at_first, n), z = stop_before(f, data, k, n);
    if (z < k) return before_stop(f, data, 0, z, n);
  }
  const FilterVectors v = filter_vectors(f);
  // The bytes a step reads past its last candidate (with Pairs, the one
  // after the stop byte too).
  const std::size_t ahead = std::max({f.at_first + (Pairs ? 1 : 0), f.at_second, f.at_third});
  int lone_stops = 0;
  constexpr bool three = Three;
  // With a stop byte the search runs even where the pattern cannot fit.
  const bool fits = n >= m;
  const std::size_t last = fits ? n - m : 0;
  // The steps without a candidate passed over apart (Stop alone: the
  // search of a file's data).
  const StepsFn quiet = Stop && !Alt && !Pairs ? f.quiet_steps : nullptr;
  std::size_t p = 0, q;
  if (ahead + 160 <= n) {
    // One step from the start, then on from where the loads at at_first (or
    // those of quiet: the nearer filter offset) are aligned.
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(candidates<Stop, Alt, Pairs>(f, data, v)));
    if (first_candidate<Stop>(f, data, 0, mask, fits, last, n, &q)) return q;
    const std::size_t aligned =
        quiet != nullptr ? std::min(f.at_first, f.at_second) : f.at_first;
    p = 32 - (reinterpret_cast<std::uintptr_t>(data + aligned) & 31);
  }
  for (; p + ahead + 128 <= n; p += 128) {
    if (quiet != nullptr) {
      p = quiet(f, data, p, n);
      if (p + ahead + 128 > n) break;
    }
    prefetch_step(data + p);
    const __m256i c0 = candidates<Stop, Alt, Pairs>(f, data + p, v);
    const __m256i c1 = candidates<Stop, Alt, Pairs>(f, data + p + 32, v);
    const __m256i c2 = candidates<Stop, Alt, Pairs>(f, data + p + 64, v);
    const __m256i c3 = candidates<Stop, Alt, Pairs>(f, data + p + 96, v);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
    if (_mm256_testz_si256(any, any)) continue;
    // Each half as it is reached: a common pattern ('in') is mostly found in
    // the first, and a pattern of two bytes has no third to look at.
    const std::uint64_t low = three ? mask64(candidates3<Stop, Alt, Pairs>(f, data + p, v),
                                             candidates3<Stop, Alt, Pairs>(f, data + p + 32, v))
                                    : mask64(c0, c1);
    if (first_candidate<Stop>(f, data, p, low, fits, last, n, &q)) return q;
    const std::uint64_t high = three ? mask64(candidates3<Stop, Alt, Pairs>(f, data + p + 64, v),
                                              candidates3<Stop, Alt, Pairs>(f, data + p + 96, v))
                                     : mask64(c2, c3);
    if (first_candidate<Stop>(f, data, p + 64, high, fits, last, n, &q)) return q;
    if constexpr (Stop && !Pairs) {
      // Stop bytes alone that cost a walk: past a few, the rest of the span
      // with the byte after each looked at in the loop.
      if (f.stop_pairs && p + 128 < n) {
        if (stops_in_step(f, data + p, v) && ++lone_stops == lone_stops_most)
          return p + 128 + f.find_among_stops(f, data + p + 128, n - p - 128);
      }
    }
  }
  for (; p + ahead + 32 <= n; p += 32) {
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(candidates<Stop, Alt, Pairs>(f, data + p, v)));
    if (first_candidate<Stop>(f, data, p, mask, fits, last, n, &q)) return q;
  }
  return last_step<Stop, Alt, Pairs>(f, data, p, n, ahead, v);
}

// The 32 lanes from at where at[k] is in the class here and at[k + 1] in
// next: a byte b is in a class where the table's entry for its low four
// bits is b (a byte of 0x80 or more looks up 0, never itself).
__attribute__((target("avx2"))) inline __m256i class_lanes(const unsigned char* at, __m256i here,
                                                           __m256i next) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  // Each loaded once and held: compilers fold a load into each of its two
  // uses, and the loads bound the loop.
  asm("" : "+x"(a), "+x"(b));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(here, a), a),
                          _mm256_cmpeq_epi8(_mm256_shuffle_epi8(next, b), b));
}

// find_among_stops by byte classes, for a span of binary bytes: a lane is
// a candidate where the byte at class_at is the pattern's there or the
// stop byte, and the byte after it the pattern's next or one of the two
// that make a stop. A table look-up and a compare take each class, both
// loads serve both, and the walk tells an occurrence from a stop and from
// a mix of the two: 2 loads and 5 operations a vector, against 5 loads and
// 9 operations for the pair filter and the stop pairs apart. Spans of a
// compressed archive in the cache, one processor: 41 GB/s against 28
// (text, without stop pairs: 49).
// Hot: measure with bench/ before changing.
__attribute__((target("avx2"))) std::size_t find_by_classes(const BytePattern& f,
                                                           const unsigned char* data,
                                                           std::size_t n) {
  const std::size_t m = f.length, at = f.class_at;
  // The stop bytes the lanes do not see: those before class_at.
  {
    const std::size_t k = std::min(at, n), z = stop_before(f, data, k, n);
    if (z < k) return before_stop(f, data, 0, z, n);
  }
  const __m256i here = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.class_here)));
  const __m256i next = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.class_next)));
  const std::size_t ahead = at + 1;  // the bytes a step reads past its last candidate
  const bool fits = n >= m;
  const std::size_t last = fits ? n - m : 0;
  std::size_t p = 0, q;
  if (ahead + 160 <= n) {
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(class_lanes(data + at, here, next)));
    if (first_candidate<true>(f, data, 0, mask, fits, last, n, &q, at)) return q;
    p = 32 - (reinterpret_cast<std::uintptr_t>(data + at) & 31);
  }
  for (; p + ahead + 128 <= n; p += 128) {
    prefetch_step(data + p);
    const unsigned char* const s = data + p + at;
    const __m256i c0 = class_lanes(s, here, next), c1 = class_lanes(s + 32, here, next);
    const __m256i c2 = class_lanes(s + 64, here, next), c3 = class_lanes(s + 96, here, next);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
    if (_mm256_testz_si256(any, any)) continue;
    if (first_candidate<true>(f, data, p, mask64(c0, c1), fits, last, n, &q, at)) return q;
    if (first_candidate<true>(f, data, p + 64, mask64(c2, c3), fits, last, n, &q, at)) return q;
  }
  for (; p + ahead + 32 <= n; p += 32) {
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_epi8(class_lanes(data + p + at, here, next)));
    if (first_candidate<true>(f, data, p, mask, fits, last, n, &q, at)) return q;
  }
  return find_tail<true>(f, data, p, n);
}

// Bit i of the result is set when data[i] == c, for 64 bytes.
inline std::uint64_t byte_mask64(const unsigned char* data, __m128i c) {
  std::uint64_t m0 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), c)));
  std::uint64_t m1 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), c)));
  std::uint64_t m2 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), c)));
  std::uint64_t m3 = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), c)));
  return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
}
#endif

// Extra pieces of a line of L bytes: ceil(L / 1024) - 1, none for L <= 1024.
inline std::uint64_t extra_pieces(std::size_t length) {
  return length > piece_bytes ? (length - 1) / piece_bytes : 0;
}

// Counts the terminators whose LF lies in data[from..n), continuing from
// the line that began at line_start (the CR of a terminator lies in its
// line), and leaves line_start at the line after the last of them.
std::uint64_t count_pieces_from(const unsigned char* data, std::size_t from, std::size_t n,
                                std::size_t& line_start) {
  std::uint64_t count = 0;
  for (std::size_t j = lf_after_cr(data, std::max(from, line_start + 1), n); j < n;
       j = lf_after_cr(data, j + 2, n)) {
    count += 1 + extra_pieces(j - 1 - line_start);
    line_start = j + 1;
  }
  return count;
}

#if LITSEEK_X86
// The counting step shared by the vector versions: ends holds a bit for
// every LF that follows a CR in the 64 bytes at i. Without a branch on
// whether the step holds a line end (most do, many do not: a branch that
// went either way): only the first end of a step can close a line longer
// than a piece, which the rare branch counts.
#define LITSEEK_COUNT_STEP(ends)                                                        \
  do {                                                                                  \
    const std::uint64_t e_ = (ends);                                                    \
    count += static_cast<std::uint64_t>(__builtin_popcountll(e_));                      \
    const std::size_t first_lf_ = i + (e_ != 0 ? static_cast<std::size_t>(__builtin_ctzll(e_)) : 64); \
    if (__builtin_expect((e_ != 0) & (first_lf_ - line_start > piece_bytes + 1), 0))     \
      count += extra_pieces(first_lf_ - 1 - line_start);                                \
    line_start = e_ != 0 ? i + 64 - static_cast<std::size_t>(__builtin_clzll(e_)) : line_start; \
  } while (0)

// 64 bytes a step: a bit mask of the LF bytes that follow a CR (the CR of
// a step's last byte carried into the next). Lines between two of them in
// one step are shorter than 64 bytes; only the first terminator of a step
// can end a line longer than a piece.
std::uint64_t count_pieces_sse2(const unsigned char* data, std::size_t n, std::size_t& line_start) {
  const __m128i lf_v = _mm_set1_epi8(static_cast<char>(lf));
  const __m128i cr_v = _mm_set1_epi8(static_cast<char>(cr));
  std::uint64_t count = 0, carry = 0;
  std::size_t i = 0;
  line_start = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t lfs = byte_mask64(data + i, lf_v);
    std::uint64_t crs = byte_mask64(data + i, cr_v);
    std::uint64_t ends = lfs & ((crs << 1) | carry);
    carry = crs >> 63;
    LITSEEK_COUNT_STEP(ends);
  }
  return count + count_pieces_from(data, i, n, line_start);
}

__attribute__((target("avx2,popcnt,lzcnt,bmi"))) std::uint64_t count_pieces_avx2(
    const unsigned char* data, std::size_t n, std::size_t& line_start) {
  const __m256i lf_v = _mm256_set1_epi8(static_cast<char>(lf));
  const __m256i cr_v = _mm256_set1_epi8(static_cast<char>(cr));
  std::uint64_t count = 0, carry = 0;
  std::size_t i = 0;
  line_start = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    std::uint64_t lfs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, lf_v))) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(
             _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, lf_v))))
         << 32);
    std::uint64_t crs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, cr_v))) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(
             _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, cr_v))))
         << 32);
    std::uint64_t ends = lfs & ((crs << 1) | carry);
    carry = crs >> 63;
    LITSEEK_COUNT_STEP(ends);
  }
  return count + count_pieces_from(data, i, n, line_start);
}
// A step of find_count_avx2 whose candidates hold the result: true, the
// result and the count up to it; false when no candidate is one (count and
// line_start then untouched).
template <bool Stop>
__attribute__((target("avx2,popcnt,lzcnt,bmi"), noinline)) bool count_step_hit(
    const BytePattern& f, const unsigned char* data, std::size_t i, std::uint64_t mask, bool fits,
    std::size_t last, std::size_t n, std::uint64_t ends, std::uint64_t& count,
    std::size_t& line_start, std::size_t* at) {
  std::size_t q;
  if (!first_candidate<Stop>(f, data, i, mask, fits, last, n, &q)) return false;
  // A stop byte's result may lie past this step (at most at_first on).
  const std::size_t offset = q - i;
  if (offset < 64) {
    ends &= offset == 0 ? 0 : ~std::uint64_t{0} >> (64 - offset);
    LITSEEK_COUNT_STEP(ends);
  } else {
    LITSEEK_COUNT_STEP(ends);
    count += count_pieces_from(data, i + 64, q, line_start);
  }
  *at = q;
  return true;
}

// The 32 bytes before data + i: at the span's start (i = 0), the 32 at
// data shifted up a byte.
__attribute__((target("avx2"))) inline __m256i bytes_before(const unsigned char* data,
                                                           std::size_t i) {
  if (i != 0) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - 1));
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  return _mm256_alignr_epi8(first, _mm256_permute2x128_si256(first, first, 0x08), 15);
}

// The line ends of the 64 bytes at data + i, the LF bytes whose byte before
// is a CR, as byte lanes of the low 32 and of the high 32; before: the 32
// bytes before data + i (the byte before each of the low 32).
struct EndLanes {
  __m256i low, high;
};
__attribute__((target("avx2"))) inline EndLanes end_lanes(const unsigned char* data,
                                                         std::size_t i, __m256i before) {
  const __m256i lf_v = _mm256_set1_epi8(static_cast<char>(lf));
  const __m256i cr_v = _mm256_set1_epi8(static_cast<char>(cr));
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
  const __m256i hi_before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 31));
  return {_mm256_and_si256(_mm256_cmpeq_epi8(lo, lf_v), _mm256_cmpeq_epi8(before, cr_v)),
          _mm256_and_si256(_mm256_cmpeq_epi8(hi, lf_v), _mm256_cmpeq_epi8(hi_before, cr_v))};
}

// The candidates of the 64 positions from at, as a mask (0 for none): the
// pair's, OR-ed and tested once, and in a step where it agrees the third
// byte's too.
template <bool Stop, bool Alt, bool Three>
__attribute__((target("avx2"))) inline std::uint64_t step_candidates(const BytePattern& f,
                                                                    const unsigned char* at,
                                                                    const FilterVectors& v) {
  const __m256i c0 = candidates<Stop, Alt>(f, at, v);
  const __m256i c1 = candidates<Stop, Alt>(f, at + 32, v);
  const __m256i any = _mm256_or_si256(c0, c1);
  if (__builtin_expect(_mm256_testz_si256(any, any), 1)) return 0;
  return Three ? mask64(candidates3<Stop, Alt>(f, at, v), candidates3<Stop, Alt>(f, at + 32, v))
               : mask64(c0, c1);
}

// Where count_steps stopped: the step at i whose candidates are mask (0
// where the steps ran out at i), its line ends, and the count and line
// start before it.
struct CountedSteps {
  std::size_t i;
  std::uint64_t count;
  std::size_t line_start;
  std::uint64_t mask;
  std::uint64_t ends;
  // count_short_steps: i ends a chunk without a line end (endless), or the
  // chunk that holds i has a line end before i (seen).
  bool endless = false;
  bool seen = false;
};

// The search and the count in one pass, 64 positions a step, from i while
// i + reach <= n, up to the first step with a candidate: the filter's
// candidates as the search loop marks them, OR-ed and tested once (in a
// step where they agree, the third byte looked at too), and the line ends,
// the LF bytes whose byte before is a CR (that byte loaded with the 32
// before it, one mask a vector). No call in the loop, so the count, the
// line start and the pointers stay in registers: with the candidate steps
// handled in the loop through a call, the loop kept its state on the
// stack, and the steps where the pair agreed but the third byte did not
// ('marmalade': one step in 13) each cost the call.
template <bool Stop, bool Alt, bool Three>
__attribute__((target("avx2,popcnt,lzcnt,bmi"), noinline)) CountedSteps count_steps(
    const BytePattern& f, const unsigned char* data, std::size_t i, std::size_t n,
    std::size_t reach, std::uint64_t count, std::size_t line_start) {
  const FilterVectors v = filter_vectors(f);
  // The bytes before each step's first 32, loaded with the step before.
  __m256i lo_before = bytes_before(data, i);
  for (; i + reach <= n; i += 64) {
    prefetch_line(data + i);
    const EndLanes step_ends = end_lanes(data, i, lo_before);
    const std::uint64_t ends = mask64(step_ends.low, step_ends.high);
    const std::uint64_t mask = step_candidates<Stop, Alt, Three>(f, data + i, v);
    if (__builtin_expect(mask != 0, 0)) return {i, count, line_start, mask, ends};
    LITSEEK_COUNT_STEP(ends);
    if (i + 64 + reach <= n)
      lo_before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 63));
  }
  return {i, count, line_start, 0, 0};
}

// count plus the four sums of total and the byte lanes of lanes.
__attribute__((target("avx2"))) inline std::uint64_t summed(std::uint64_t count, __m256i total,
                                                           __m256i lanes) {
  const __m256i sums = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, _mm256_setzero_si256()));
  const __m128i two =
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return count + static_cast<std::uint64_t>(_mm_cvtsi128_si64(two)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(two, 1));
}

// Where the counting step at i ends: 64 bytes on, or, for the first step
// of a span that begins off a 64-byte boundary, at the first boundary, so
// that every later step's loads are aligned (each misaligned one crosses
// a cache line in two: the count of an absent literal ran a sixth slower
// from a misaligned start).
inline std::size_t step_end(const unsigned char* data, std::size_t i) {
  return i != 0 ? i + 64 : 64 - (reinterpret_cast<std::uintptr_t>(data) & 63);
}

// Whether place ends a 512-byte chunk of the short lines' count.
inline bool ends_chunk(const unsigned char* data, std::size_t place) {
  return (reinterpret_cast<std::uintptr_t>(data + place) & 511) == 0;
}

// count_steps for lines shorter than a piece, as long as they are: each
// step's line ends added up in byte lanes (the end vectors subtracted),
// where count_steps takes their mask, counts its bits and follows the line
// start. The span is taken in chunks that end at the 512-byte boundaries
// of memory (the first from data[0], at most 512 bytes): while every chunk
// gone past holds a line end, no line that ends before i is longer than
// 1021 bytes (its two ends lie in one chunk or in two next to each other),
// and the count is that of the ends alone. The steps end where step_end
// says (a first one from data[0] may be shorter: its ends and candidates
// are those before its end alone). The steps stop at
// a step with a candidate (i, mask and ends as count_steps leaves them,
// the count that of the ends before it), where they run out, and past a
// chunk without a line end (endless, i at the chunk's end), from where
// count_steps goes on. The line start is neither followed nor set: the
// caller finds it, after the last CR LF before the place, where it needs
// it. seen: the chunk that holds i has a line end before i (a step the
// caller looked at). Against count_steps, the count of the lines of the
// 1 GiB corpus without an absent literal took 50 ms of processor time
// where it took 63 ms on one processor.
template <bool Stop, bool Alt, bool Three>
__attribute__((target("avx2,popcnt,lzcnt,bmi"), noinline)) CountedSteps count_short_steps(
    const BytePattern& f, const unsigned char* data, std::size_t i, std::size_t n,
    std::size_t reach, std::uint64_t count, bool seen) {
  const FilterVectors v = filter_vectors(f);
  const __m256i zero = _mm256_setzero_si256();
  // This chunk's ends, a lane at a time (at most 16 each): none in them is
  // a chunk without a line end, unless seen says one came before them.
  __m256i lanes = zero;
  __m256i total = zero;  // the chunks' ends before, in four sums
  if (i + reach > n) return {i, count, 0, 0, 0, false, seen};
  const std::size_t last_step = n - reach;
  __m256i lo_before = bytes_before(data, i);
  if (const std::size_t lead = step_end(data, i); lead < 64) {
    // The first step, up to the first 64-byte boundary.
    alignas(32) static constexpr unsigned char keep[128] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m256i keep_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + 64 - lead));
    const __m256i keep_high =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + 96 - lead));
    const EndLanes step_ends = end_lanes(data, i, lo_before);
    const __m256i e0 = _mm256_and_si256(step_ends.low, keep_low);
    const __m256i e1 = _mm256_and_si256(step_ends.high, keep_high);
    const std::uint64_t mask =
        step_candidates<Stop, Alt, Three>(f, data + i, v) & ((std::uint64_t{1} << lead) - 1);
    if (mask != 0) return {i, count, 0, mask, mask64(e0, e1), false, seen};
    lanes = _mm256_sub_epi8(_mm256_sub_epi8(lanes, e0), e1);
    i = lead;
    if (ends_chunk(data, i)) {
      if (!seen && _mm256_testz_si256(lanes, lanes))
        return {i, summed(count, total, lanes), 0, 0, 0, true, false};
      total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
      lanes = zero;
      seen = false;
    }
    if (i > last_step)
      return {i, summed(count, total, lanes), 0, 0, 0, false,
              seen || !_mm256_testz_si256(lanes, lanes)};
    lo_before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - 1));
  }
  for (;;) {
    prefetch_line(data + i);
    const EndLanes step_ends = end_lanes(data, i, lo_before);
    const __m256i e0 = step_ends.low, e1 = step_ends.high;
    const std::uint64_t mask = step_candidates<Stop, Alt, Three>(f, data + i, v);
    if (__builtin_expect(mask != 0, 0))
      return {i, summed(count, total, lanes), 0, mask, mask64(e0, e1), false,
              seen || !_mm256_testz_si256(lanes, lanes)};
    lanes = _mm256_sub_epi8(_mm256_sub_epi8(lanes, e0), e1);
    if (ends_chunk(data, i + 64)) {
      if (!seen && _mm256_testz_si256(lanes, lanes))
        return {i + 64, summed(count, total, lanes), 0, 0, 0, true, false};
      total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
      lanes = zero;
      seen = false;
    }
    // The next step's bytes before, where there is one: one test of the
    // bound a step, where a test for the load and another for the loop
    // cost three instructions of some thirty-five.
    i += 64;
    if (i > last_step) break;
    lo_before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - 1));
  }
  return {i, summed(count, total, lanes), 0, 0, 0, false,
          seen || !_mm256_testz_si256(lanes, lanes)};
}

// Where the line that holds data[at] begins, count the line ends before at
// (short lines: their ends alone counted): after the last CR LF before at,
// and the span's start without a look where there is none (LF text, whose
// first chunk ends the short lines at each occurrence).
// The pairs are looked for 64 at a time from at back, as the loop marks
// them: the line before a hit is some 40 bytes long in text, where a
// memrchr's call and set-up cost more than the step that finds it.
__attribute__((target("avx2"))) inline std::size_t short_line_start(const unsigned char* data,
                                                                    std::size_t at,
                                                                    std::uint64_t count) {
  if (count == 0) return 0;
  std::size_t end = at;
  const std::size_t found = last_crlf_avx2(data, 0, &end);
  return found != 0 ? found : after_last_crlf(data, 0, end);
}

// find_counting on AVX2: count_short_steps, then, past a chunk without a
// line end, count_steps, from one candidate step to the next, each
// verified; then the bytes after the last whole step one at a time.
// Where the search ends at q, only the terminators whose LF lies before q
// are counted: those of the lines before the one that holds q. Against the
// candidate, stop byte, CR and LF masks taken of each vector, eight a step,
// fusing took the search and count of the 1 GiB corpus in 128 KiB pieces
// from 141 ms to 104 ms on one processor for 'marmalade', and from 122 ms
// to 84 ms for the absent literal.
template <bool Stop, bool Alt, bool Three>
__attribute__((target("avx2,popcnt,lzcnt,bmi"))) std::size_t find_count_avx2(
    const BytePattern& f, const unsigned char* data, std::size_t n, std::uint64_t* pieces,
    std::size_t* line_start_out) {
  const std::size_t m = f.length;
  const bool fits = n >= m;
  const std::size_t last = fits ? n - m : 0;
  // The stop bytes the candidate vectors do not see: those before at_first.
  if (Stop) {
    const std::size_t k = std::min(f.at_first, n), z = stop_before(f, data, k, n);
    if (z < k) {
      const std::size_t q = before_stop(f, data, 0, z, n);
      *line_start_out = 0;
      *pieces = count_pieces_from(data, 0, q, *line_start_out);
      return q;
    }
  }
  const std::size_t reach = std::max({f.at_first, f.at_second, Three ? f.at_third : 0}) + 64;
  std::uint64_t count = 0;
  std::size_t line_start = 0, i = 0;
  // Lines shorter than a piece, counted by their ends alone, until a chunk
  // without a line end; from there on the line start is followed. The line
  // start of short lines is found only where it is wanted: after the last
  // CR LF before the place. The span's start stands for a line end in the
  // first chunk (at most 512 bytes, and maybe a few: a first line that
  // ends in the second is shorter than a piece all the same).
  bool short_lines = true, seen = true;
  while (short_lines && i + reach <= n) {
    const CountedSteps steps =
        count_short_steps<Stop, Alt, Three>(f, data, i, n, reach, count, seen);
    i = steps.i;
    count = steps.count;
    if (steps.endless || steps.mask == 0) break;
    std::size_t q;
    const std::size_t end = step_end(data, i);
    if (first_candidate<Stop>(f, data, i, steps.mask, fits, last, n, &q)) {
      // A stop byte's result may lie past this step (at most at_first on).
      const std::size_t offset = q - i;
      const std::uint64_t below = offset >= 64   ? ~std::uint64_t{0}
                                  : offset == 0 ? 0
                                                : ~std::uint64_t{0} >> (64 - offset);
      const std::uint64_t before = steps.ends & below;
      count += static_cast<std::uint64_t>(__builtin_popcountll(before));
      if (q > end) {
        line_start = short_line_start(data, end, count);
        count += count_pieces_from(data, end, q, line_start);
      }
      *pieces = count;
      // The line's start from the step's ends where one comes before q.
      *line_start_out = before != 0 && q <= end
                            ? i + 64 - static_cast<std::size_t>(__builtin_clzll(before))
                            : short_line_start(data, q, count);
      return q;
    }
    // None in the step: its ends (none closes a long line), for its chunk
    // too; a chunk it ends without one ends the short lines.
    count += static_cast<std::uint64_t>(__builtin_popcountll(steps.ends));
    seen = steps.seen || steps.ends != 0;
    i = end;
    if (ends_chunk(data, i)) {
      if (!seen) {
        short_lines = false;
        line_start = short_line_start(data, i, count);
      }
      seen = false;
    }
  }
  if (short_lines) line_start = short_line_start(data, i, count);
  while (i + reach <= n) {
    const CountedSteps steps =
        count_steps<Stop, Alt, Three>(f, data, i, n, reach, count, line_start);
    i = steps.i;
    count = steps.count;
    line_start = steps.line_start;
    if (steps.mask == 0) break;
    std::size_t q;
    if (count_step_hit<Stop>(f, data, i, steps.mask, fits, last, n, steps.ends, count, line_start,
                             &q)) {
      *pieces = count;
      *line_start_out = line_start;
      return q;
    }
    LITSEEK_COUNT_STEP(steps.ends);
    i += 64;
  }
  const std::size_t q = find_tail<Stop>(f, data, i, n);
  *pieces = count + count_pieces_from(data, i, q, line_start);
  *line_start_out = line_start;
  return q;
}
#undef LITSEEK_COUNT_STEP

using CountFn = std::uint64_t (*)(const unsigned char*, std::size_t, std::size_t&);
const CountFn count_impl =
    __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? count_pieces_avx2
                                                                       : count_pieces_sse2;
#endif

// The class filter of find_by_classes, where the pattern allows one: an
// offset i with a byte after it, whose byte and the stop byte make one
// class, and whose next byte, the stop byte and stop_next the other. A
// class is a table of 16 entries, one for each low four bits: its bytes
// must lie below 0x80 and differ there (Ctrl-Z and CR do; 'z' does not
// share a table with Ctrl-Z). Of the offsets that allow it, the one whose
// two bytes are rarest in text; none under case folding (a letter's two
// forms share their low bits).
template <typename Weight>
bool choose_classes(BytePattern& f, Weight weight) {
  if (f.fold || f.length < 2) return false;
  auto fill = [](unsigned char* table, std::initializer_list<unsigned char> bytes) {
    std::memset(table, 0x80, 16);
    for (const unsigned char b : bytes) {
      if (b >= 0x80 || (table[b & 15] != 0x80 && table[b & 15] != b)) return false;
      table[b & 15] = b;
    }
    return true;
  };
  bool found = false;
  unsigned best = 0;
  for (std::size_t i = 0; i + 1 < f.length; ++i) {
    unsigned char here[16], next[16];
    if (!fill(here, {f.bytes[i], f.stop}) || !fill(next, {f.bytes[i + 1], f.stop, f.stop_next}))
      continue;
    const unsigned w = weight(f.bytes[i]) + weight(f.bytes[i + 1]);
    if (found && w >= best) continue;
    found = true;
    best = w;
    f.class_at = i;
    std::memcpy(f.class_here, here, sizeof here);
    std::memcpy(f.class_next, next, sizeof next);
  }
  return found;
}

}  // namespace

BytePattern prepare_byte_pattern(std::string_view pattern, const unsigned char* case_map,
                                 bool fold, bool vectors, int stop, int stop_next) {
  BytePattern f;
  f.has_stop = stop >= 0;
  f.stop = static_cast<unsigned char>(stop);
  f.stop_pairs = f.has_stop && stop_next >= 0;
  f.stop_next = static_cast<unsigned char>(stop_next);
  f.length = std::min(pattern.size(), byte_pattern_capacity);
  std::memcpy(f.bytes, pattern.data(), f.length);
  f.fold = fold;
  if (fold) std::memcpy(f.fold_map, case_map, sizeof f.fold_map);
  const unsigned char* pat = f.bytes;
  auto weight = [&](unsigned char b) {
    unsigned w = byte_weight.w[b];
    if (f.fold && other_case(b) != b) w += byte_weight.w[other_case(b)];
    return w;
  };
  if (f.length == 0) {
    f.find = f.find_occurrence = f.find_among_stops = find_empty;
    return f;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < f.length; ++i)
    if (weight(pat[i]) < weight(pat[best])) best = i;
  // The second byte: the rarest at another offset, a different byte if the
  // pattern has one (two equal bytes filter less).
  std::size_t second = best == 0 && f.length > 1 ? 1 : 0;
  for (std::size_t i = 0; i < f.length; ++i) {
    if (i == best) continue;
    bool differs = pat[i] != pat[best], was_differs = pat[second] != pat[best];
    if (second == best || (differs && !was_differs) ||
        (differs == was_differs && weight(pat[i]) < weight(pat[second])))
      second = i;
  }
  // The third: the rarest at an offset of neither (the second again for a
  // pattern of two bytes).
  std::size_t third = second;
  for (std::size_t i = 0; i < f.length; ++i)
    if (i != best && i != second && (third == second || weight(pat[i]) < weight(pat[third])))
      third = i;
  f.at_first = best;
  f.at_second = second;
  f.at_third = third;
  f.first = pat[best];
  f.second = pat[second];
  f.third = pat[third];
  f.first_alt = f.fold ? other_case(f.first) : f.first;
  f.second_alt = f.fold ? other_case(f.second) : f.second;
  f.third_alt = f.fold ? other_case(f.third) : f.third;
  f.find = f.find_among_stops = find_scalar;
  f.find_occurrence = find_scalar_plain;
#if LITSEEK_X86
  f.vectors = vectors;
  if (vectors) {
    if (__builtin_cpu_supports("avx2")) {
      // As for the piece counter: the processors with AVX2 have these too.
      f.fused = __builtin_cpu_supports("popcnt");
      const bool alt =
          f.first != f.first_alt || f.second != f.second_alt || f.third != f.third_alt;
      const bool three = f.at_third != f.at_second;
      static constexpr FindFn avx2[2][2][2] = {
          {{find_avx2<false, false, false>, find_avx2<false, false, true>},
           {find_avx2<false, true, false>, find_avx2<false, true, true>}},
          {{find_avx2<true, false, false>, find_avx2<true, false, true>},
           {find_avx2<true, true, false>, find_avx2<true, true, true>}}};
      f.find_occurrence = avx2[false][alt][three];
      f.find = f.find_among_stops = avx2[f.has_stop][alt][three];
      static constexpr FindFn among_stops[2][2] = {
          {find_avx2<true, false, false, true>, find_avx2<true, false, true, true>},
          {find_avx2<true, true, false, true>, find_avx2<true, true, true, true>}};
      if (f.stop_pairs) f.find_among_stops = among_stops[alt][three];
      // A rare pair whose bytes stand 1 to 31 apart: the steps without a
      // candidate passed over with the second loads made of the first's
      // (see pass_quiet_steps). Not where the pair agrees in many steps:
      // each such step costs a return to the loop ('in' and 'marmalade',
      // whose pairs agree in every step and in one in ten, were 1-2 %
      // slower; the absent literal's, in one in 24, 4 % faster).
      const std::size_t apart =
          f.at_first > f.at_second ? f.at_first - f.at_second : f.at_second - f.at_first;
      const bool rare_pair = weight(f.first) * weight(f.second) <= quiet_pair_weight_most;
      if (f.has_stop && !alt && rare_pair && apart >= 1 && apart < 32) {
        static constexpr auto near_first = quiet_steps_table<false>(std::make_index_sequence<31>());
        static constexpr auto far_first = quiet_steps_table<true>(std::make_index_sequence<31>());
        f.quiet_steps = (f.at_first < f.at_second ? near_first : far_first)[apart - 1];
      }
      if (f.stop_pairs && choose_classes(f, weight)) f.find_among_stops = find_by_classes;
    } else {
      f.find_occurrence = find_sse2<false>;
      f.find = f.find_among_stops = f.has_stop ? find_sse2<true> : f.find_occurrence;
    }
  }
#else
  (void)vectors;
#endif
  return f;
}

std::size_t find_counting(const BytePattern& p, const unsigned char* data, std::size_t n,
                          std::uint64_t* pieces, std::size_t* line_start) {
#if LITSEEK_X86
  if (p.fused && p.length > 0) {
    using Fn = std::size_t (*)(const BytePattern&, const unsigned char*, std::size_t,
                               std::uint64_t*, std::size_t*);
    static constexpr Fn fused[2][2][2] = {
        {{find_count_avx2<false, false, false>, find_count_avx2<false, false, true>},
         {find_count_avx2<false, true, false>, find_count_avx2<false, true, true>}},
        {{find_count_avx2<true, false, false>, find_count_avx2<true, false, true>},
         {find_count_avx2<true, true, false>, find_count_avx2<true, true, true>}}};
    const bool alt = p.first != p.first_alt || p.second != p.second_alt || p.third != p.third_alt;
    return fused[p.has_stop][alt][p.at_third != p.at_second](p, data, n, pieces, line_start);
  }
#endif
  const std::size_t q = find_in_span(p, data, n);
  *pieces = count_pieces(data, q, p.vectors, line_start);
  return q;
}

std::uint64_t count_pieces(const unsigned char* data, std::size_t n, bool vectors,
                           std::size_t* line_start) {
  std::size_t start = 0;
  std::uint64_t count;
#if LITSEEK_X86
  if (vectors) {
    count = count_impl(data, n, start);
  } else {
    count = count_pieces_from(data, 0, n, start);
  }
#else
  (void)vectors;
  count = count_pieces_from(data, 0, n, start);
#endif
  if (line_start != nullptr) *line_start = start;
  return count;
}

}  // namespace litseek
