#pragma once
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace litseek {

// CR LF text: a line ends with CR LF, and trailing Ctrl-Z bytes end the
// data. The bytes, and where a CR LF ends a line in a span of such text:
// the CR found with memchr or memrchr, then the byte after it looked at (a
// lone CR, or a lone LF, is an ordinary byte of its line). The CR is looked
// for, not the LF: text of LF lines holds none, and one memchr then passes
// over all of it, where a search for the LF stopped at every line. Inline:
// the whole-buffer search asks for both ends of every line with an
// occurrence.
inline constexpr unsigned char cr = '\r';
inline constexpr unsigned char lf = '\n';
inline constexpr unsigned char ctrl_z = 0x1A;

// The first LF in data[from..n) whose byte before is a CR (from >= 1, so
// that byte is data's too), or n when there is none.
inline std::size_t lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n) {
  assert(from >= 1);
  // The pair's CR lies in data[from - 1..n - 1).
  std::size_t at = from - 1;
#if defined(__x86_64__)
  // The first 32 CRs in one step (SSE2, which every such processor has, so
  // that it is inlined in every caller): the line end after an occurrence
  // is mostly a few bytes on, where memchr's call costs more than the step.
  if (at + 33 <= n) {
    const __m128i cr_v = _mm_set1_epi8(static_cast<char>(cr));
    const __m128i lf_v = _mm_set1_epi8(static_cast<char>(lf));
    const auto pairs16 = [&](const unsigned char* p) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      return static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, cr_v), _mm_cmpeq_epi8(b, lf_v))));
    };
    const std::uint32_t both = pairs16(data + at) | pairs16(data + at + 16) << 16;
    if (both != 0) return at + static_cast<std::size_t>(__builtin_ctz(both)) + 1;
    at += 32;
  }
#endif
  while (at + 1 < n) {
    const void* hit = std::memchr(data + at, cr, n - 1 - at);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at + 1] == lf) return at + 1;
    ++at;
  }
  return n;
}

#if defined(__x86_64__)
// A byte lane for each of the 32 CRs from at that a LF follows.
__attribute__((target("avx2"))) inline __m256i crlf_lanes(const unsigned char* at) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(static_cast<char>(cr))),
                          _mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(lf))));
}

// The bits of two lanes' vectors, lo's the low 32.
__attribute__((target("avx2"))) inline std::uint64_t crlf_bits64(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// The pairs of data[from..end) looked for from the end: just after the
// last, or from when there is none before the last step's reach; *end is
// left where the steps stopped. 128 CRs a step, tested once, while that
// many are left (binary bytes hold a CR LF in some 64 KiB, and a window of
// them is looked through whole: 9 % faster than steps of 64), then 64.
__attribute__((target("avx2"))) inline std::size_t last_crlf_avx2(const unsigned char* data,
                                                                  std::size_t from,
                                                                  std::size_t* end) {
  // The 128 CRs at *end - 129 .. *end - 2, each with the byte after it.
  while (*end >= from + 129) {
    const std::size_t at = *end - 129;
    const __m256i m0 = crlf_lanes(data + at), m1 = crlf_lanes(data + at + 32);
    const __m256i m2 = crlf_lanes(data + at + 64), m3 = crlf_lanes(data + at + 96);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
    if (!_mm256_testz_si256(any, any)) {
      const std::uint64_t high = crlf_bits64(m2, m3), low = crlf_bits64(m0, m1);
      return high != 0 ? at + 64 + static_cast<std::size_t>(63 - __builtin_clzll(high)) + 2
                       : at + static_cast<std::size_t>(63 - __builtin_clzll(low)) + 2;
    }
    *end -= 128;
  }
  // The 64 CRs at *end - 65 .. *end - 2, each with the byte after it.
  while (*end >= from + 65) {
    const std::size_t at = *end - 65;
    const std::uint64_t both = crlf_bits64(crlf_lanes(data + at), crlf_lanes(data + at + 32));
    if (both != 0) return at + static_cast<std::size_t>(63 - __builtin_clzll(both)) + 2;
    *end -= 64;
  }
  return from;
}
#endif

// Just after the last CR LF that lies wholly in data[from..n), or from when
// there is none. The last CR found with memrchr, and where it is a lone one
// (binary bytes hold one in 256), the pairs looked for 64 at a time: a
// memrchr for each lone CR took a fifth of the search of an ELF file.
inline std::size_t after_last_crlf(const unsigned char* data, std::size_t from, std::size_t n) {
  // The pair's CR lies in data[from..end - 1).
  std::size_t end = n;
  if (end < from + 2) return from;
  const void* hit = memrchr(data + from, cr, end - 1 - from);
  if (hit == nullptr) return from;
  end = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data) + 2;
  if (data[end - 1] == lf) return end;
  --end;  // that CR is a lone one
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    const std::size_t found = last_crlf_avx2(data, from, &end);
    if (found != from) return found;
  }
#endif
  while (end > from + 1) {
    hit = memrchr(data + from, cr, end - 1 - from);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at + 1] == lf) return at + 2;
    end = at + 1;
  }
  return from;
}

// Just after the last complete piece of data[0..n), whose last CR LF ends
// at lines_end (a line start, where the pieces' grid begins): lines_end, or
// past it the last cut of the line after it whose next two bytes are in
// data (so that a CR LF there would be seen). piece: the reader's limit.
inline std::size_t complete_pieces_end(std::size_t lines_end, std::size_t n, std::size_t piece) {
  const std::size_t after = n - lines_end;
  return lines_end + (after >= piece + 2 ? (after - 2) / piece * piece : 0);
}

}  // namespace litseek
