// The whole-buffer search.
//
// Reading every line into the line buffer and running the skip loop on it
// costs a copy and a loop start per line, and a pattern whose last byte is
// common ('e', 't') stops the skip loop every few bytes. Here the bytes the
// DOS layer has read ahead (128 KiB at a time) are searched as one stretch:
// a vector filter compares two of the pattern's rarest bytes at their
// offsets for 16 or 32 positions at once (the pair rarely agrees by chance
// in text), each hit is verified through the CaseMap, and only the line
// around a verified occurrence is copied into the line buffer and given to
// the line matcher, which alone decides (anchors, word test, offset).
// Lines without an occurrence are passed over; when line numbers or the
// inverted count need them, they are counted 64 bytes at a time from bit
// masks of CR LF pairs.
//
// What keeps the result equal to the line-by-line scan: only complete lines
// (ended by CR LF inside the read-ahead) are handled here, and a line of at
// most 1024 bytes is exactly what fgetline returns for it; a line of L > 1024
// bytes is ceil(L / 1024) pieces, and one holding an occurrence is read
// piece by piece through fgetline. A stretch holding a Ctrl-Z byte, a line
// running past the read-ahead, and the end of the data go through fgetline.
#include "core/fast_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LITSEEK_X86 1
#endif

#include "core/line_matcher.h"
#include "core/match_report.h"
#include "core/options.h"
#include "io/line_reader.h"
#include "support/dos.h"

namespace litseek {

bool fast_scan_use_vectors = true;
bool fast_scan_enabled = true;

namespace {

constexpr unsigned char cr = '\r';
constexpr unsigned char lf = '\n';
constexpr unsigned char ctrl_z = 0x1A;
constexpr std::size_t piece = static_cast<std::size_t>(line_buffer_size);
constexpr std::size_t block = 512;  // the reader's DOS read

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

// What the filter looks for: bytes first and second of the pattern, at
// offsets at_first and at_second, each in one or (case folding) two forms.
struct Filter {
  std::size_t at_first = 0, at_second = 0;
  unsigned char first = 0, first_alt = 0, second = 0, second_alt = 0;
  bool fold = false;
  std::size_t m = 0;
};
Filter filter;

using FindFn = std::size_t (*)(const unsigned char*, std::size_t);
FindFn find_impl = nullptr;

unsigned char other_case(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}

inline bool verify(const unsigned char* at) {
  const auto* pat = reinterpret_cast<const unsigned char*>(pattern.chars);
  if (!filter.fold) return std::memcmp(at, pat, filter.m) == 0;
  for (std::size_t j = 0; j < filter.m; ++j)
    if (CaseMap[at[j]] != pat[j]) return false;
  return true;
}

inline bool pair_at(const unsigned char* at) {
  unsigned char a = at[filter.at_first], b = at[filter.at_second];
  return (a == filter.first || a == filter.first_alt) &&
         (b == filter.second || b == filter.second_alt);
}

// Candidates from `from` to the last start n - m, one position at a time.
std::size_t find_tail(const unsigned char* data, std::size_t from, std::size_t n) {
  const std::size_t m = filter.m;
  for (std::size_t p = from; p + m <= n; ++p)
    if (pair_at(data + p) && verify(data + p)) return p;
  return n;
}

std::size_t find_scalar(const unsigned char* data, std::size_t n) {
  const std::size_t m = filter.m;
  if (n < m) return n;
  if (!filter.fold || filter.first == filter.first_alt) {
    // memchr on the rarest byte, then the rest.
    const std::size_t at = filter.at_first;
    std::size_t p = 0;
    while (p + m <= n) {
      const void* hit = std::memchr(data + p + at, filter.first, n - m + 1 - p);
      if (hit == nullptr) return n;
      std::size_t q = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data) - at;
      if (verify(data + q)) return q;
      p = q + 1;
    }
    return n;
  }
  return find_tail(data, 0, n);
}

#if LITSEEK_X86
// 16 positions per step: the pair of filter bytes compared at once.
// Hot: measure with bench/ before changing.
std::size_t find_sse2(const unsigned char* data, std::size_t n) {
  const std::size_t m = filter.m;
  if (n < m) return n;
  const __m128i f1 = _mm_set1_epi8(static_cast<char>(filter.first));
  const __m128i f1a = _mm_set1_epi8(static_cast<char>(filter.first_alt));
  const __m128i f2 = _mm_set1_epi8(static_cast<char>(filter.second));
  const __m128i f2a = _mm_set1_epi8(static_cast<char>(filter.second_alt));
  const std::size_t reach = std::max(filter.at_first, filter.at_second) + 16;
  const std::size_t last = n - m;
  std::size_t p = 0;
  for (; p + reach <= n; p += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + filter.at_first));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + filter.at_second));
    __m128i ea = _mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f1a));
    __m128i eb = _mm_or_si128(_mm_cmpeq_epi8(b, f2), _mm_cmpeq_epi8(b, f2a));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ea, eb)));
    while (mask != 0) {
      std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (q <= last && verify(data + q)) return q;
      mask &= mask - 1;
    }
  }
  return find_tail(data, p, n);
}

// The same, 32 positions per step, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t find_avx2(const unsigned char* data,
                                                       std::size_t n) {
  const std::size_t m = filter.m;
  if (n < m) return n;
  const __m256i f1 = _mm256_set1_epi8(static_cast<char>(filter.first));
  const __m256i f1a = _mm256_set1_epi8(static_cast<char>(filter.first_alt));
  const __m256i f2 = _mm256_set1_epi8(static_cast<char>(filter.second));
  const __m256i f2a = _mm256_set1_epi8(static_cast<char>(filter.second_alt));
  const std::size_t reach = std::max(filter.at_first, filter.at_second) + 32;
  const std::size_t last = n - m;
  std::size_t p = 0;
  for (; p + reach <= n; p += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + filter.at_first));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + filter.at_second));
    __m256i ea = _mm256_or_si256(_mm256_cmpeq_epi8(a, f1), _mm256_cmpeq_epi8(a, f1a));
    __m256i eb = _mm256_or_si256(_mm256_cmpeq_epi8(b, f2), _mm256_cmpeq_epi8(b, f2a));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(ea, eb)));
    while (mask != 0) {
      std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (q <= last && verify(data + q)) return q;
      mask &= mask - 1;
    }
  }
  return find_tail(data, p, n);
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
  return length > piece ? (length - 1) / piece : 0;
}

// Counts the terminators of data[from..n) one byte at a time, continuing
// from the line that began at line_start.
std::uint64_t count_pieces_from(const unsigned char* data, std::size_t from, std::size_t n,
                                std::size_t line_start) {
  std::uint64_t count = 0;
  for (std::size_t j = from; j < n; ++j) {
    if (data[j] != lf || j == 0 || data[j - 1] != cr || j - 1 < line_start) continue;
    count += 1 + extra_pieces(j - 1 - line_start);
    line_start = j + 1;
  }
  return count;
}

// The start of the line holding byte pos, not before from (a line start).
std::size_t line_start_of(const unsigned char* data, std::size_t from, std::size_t pos) {
  std::size_t end = pos;
  while (end > from) {
    const void* hit = memrchr(data + from, lf, end - from);
    if (hit == nullptr) break;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (i > from && data[i - 1] == cr) return i + 1;
    end = i;
  }
  return from;
}

// The CR of the first CR LF that ends a line begun at line_start, at or
// after pos; data[..n) ends with a CR LF, so there is one.
std::size_t line_end_of(const unsigned char* data, std::size_t line_start, std::size_t pos,
                        std::size_t n) {
  std::size_t i = std::max(pos, line_start + 1);
  for (;;) {
    const void* hit = std::memchr(data + i, lf, n - i);
    std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at - 1] == cr) return at - 1;
    i = at + 1;
  }
}

// Just after the last CR LF in data[0..n), or 0 when there is none. data[0]
// begins a line, so an LF there is no terminator.
std::size_t complete_lines_end(const unsigned char* data, std::size_t n) {
  std::size_t end = n;
  while (end > 1) {
    const void* hit = memrchr(data + 1, lf, end - 1);
    if (hit == nullptr) return 0;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[i - 1] == cr) return i + 1;
    end = i;
  }
  return 0;
}

// Lines passed over: counted only when line numbers or the inverted count
// need them.
void pass_over(const unsigned char* data, std::size_t n, bool counting) {
  if (!counting || n == 0) return;
  std::uint64_t lines = count_pieces(data, n);
  scan.line_number += lines;
  if (search_options.invert) match_count += lines;  // none of them holds a match
}

// Where the reader's DOS position would stand after a names-only stop: it
// reads whole blocks of 512 from where the scan began, as far as the last
// byte it looked at. After a line ended by CR LF that is the LF, just before
// next; after a cut piece it is the byte at next too, and the one after it
// when that byte is a CR (the reader looks for its LF before pushing it
// back).
void place_as_reader_would(std::uint8_t handle, std::uint64_t scan_start, std::uint64_t looked_to) {
  std::uint64_t blocks = (looked_to - scan_start + block - 1) / block;
  std::uint64_t target = scan_start + blocks * block;
  std::uint64_t size = dos_seek(handle, 0, 2);
  if (io_status == 0) dos_seek(handle, static_cast<std::int64_t>(std::min(target, size)), 0);
}

std::uint64_t looked_to_after_fgetline(FileNumber f) {
  const std::uint64_t next = filepos(f);
  if (fgetline_ended_line) return next;
  const FileEntry& e = file_table[f];
  return next + ((e.count > 0 && e.position[0] == cr) ? 2 : 1);
}

#if LITSEEK_X86
// The counting step shared by the vector versions: ends holds a bit for
// every LF that follows a CR in the 64 bytes at i.
#define LITSEEK_COUNT_STEP(ends)                                                       \
  do {                                                                                 \
    if ((ends) != 0) {                                                                 \
      count += static_cast<std::uint64_t>(__builtin_popcountll(ends));                 \
      std::size_t first_lf = i + static_cast<std::size_t>(__builtin_ctzll(ends));      \
      count += extra_pieces(first_lf - 1 - line_start);                                \
      line_start = i + 64 - static_cast<std::size_t>(__builtin_clzll(ends));           \
    }                                                                                  \
  } while (0)

// 64 bytes a step: a bit mask of the LF bytes that follow a CR (the CR of
// a step's last byte carried into the next). Lines between two of them in
// one step are shorter than 64 bytes; only the first terminator of a step
// can end a line longer than a piece.
std::uint64_t count_pieces_sse2(const unsigned char* data, std::size_t n) {
  const __m128i lf_v = _mm_set1_epi8(static_cast<char>(lf));
  const __m128i cr_v = _mm_set1_epi8(static_cast<char>(cr));
  std::uint64_t count = 0, carry = 0;
  std::size_t line_start = 0, i = 0;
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
    const unsigned char* data, std::size_t n) {
  const __m256i lf_v = _mm256_set1_epi8(static_cast<char>(lf));
  const __m256i cr_v = _mm256_set1_epi8(static_cast<char>(cr));
  std::uint64_t count = 0, carry = 0;
  std::size_t line_start = 0, i = 0;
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
#undef LITSEEK_COUNT_STEP

using CountFn = std::uint64_t (*)(const unsigned char*, std::size_t);
const CountFn count_impl =
    __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? count_pieces_avx2
                                                                       : count_pieces_sse2;
#endif

}  // namespace

std::uint64_t count_pieces_scalar(const unsigned char* data, std::size_t n) {
  return count_pieces_from(data, 0, n, 0);
}

std::uint64_t count_pieces(const unsigned char* data, std::size_t n) {
#if LITSEEK_X86
  if (fast_scan_use_vectors) return count_impl(data, n);
#endif
  return count_pieces_scalar(data, n);
}

void prepare_fast_scan() {
  Filter f;
  f.m = pattern_length;
  f.fold = search_options.ignore_case != 0;
  const auto* pat = reinterpret_cast<const unsigned char*>(pattern.chars);
  auto weight = [&](unsigned char b) {
    unsigned w = byte_weight.w[b];
    if (f.fold && other_case(b) != b) w += byte_weight.w[other_case(b)];
    return w;
  };
  if (f.m > 0) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < f.m; ++i)
      if (weight(pat[i]) < weight(pat[best])) best = i;
    // The second byte: the rarest at another offset, a different byte if
    // the pattern has one (two equal bytes filter less).
    std::size_t second = best == 0 && f.m > 1 ? 1 : 0;
    for (std::size_t i = 0; i < f.m; ++i) {
      if (i == best) continue;
      bool differs = pat[i] != pat[best], was_differs = pat[second] != pat[best];
      if (second == best || (differs && !was_differs) ||
          (differs == was_differs && weight(pat[i]) < weight(pat[second])))
        second = i;
    }
    f.at_first = best;
    f.at_second = second;
    f.first = pat[best];
    f.second = pat[second];
    f.first_alt = f.fold ? other_case(f.first) : f.first;
    f.second_alt = f.fold ? other_case(f.second) : f.second;
  }
  filter = f;
#if LITSEEK_X86
  find_impl = __builtin_cpu_supports("avx2") ? find_avx2 : find_sse2;
#else
  find_impl = find_scalar;
#endif
}

std::size_t find_pattern(const unsigned char* data, std::size_t n) {
  if (!fast_scan_use_vectors || find_impl == nullptr) return find_scalar(data, n);
  return find_impl(data, n);
}

std::size_t find_pattern_scalar(const unsigned char* data, std::size_t n) {
  return find_scalar(data, n);
}

bool fast_scan_applies(FileNumber f) {
  const SearchOptions& o = search_options;
  if (pattern_length == 0 || filter.m != pattern_length) return false;
  if (o.invert && !o.count_only) return false;  // inverted lines are printed
  const FileEntry& e = file_table[f];
  return (e.mode & (mode_buffered | mode_readable)) == (mode_buffered | mode_readable);
}

Step scan_one_piece(FileNumber f) {
  if (search_options.show_offsets) scan.line_start = filepos(f);
  const std::int16_t n = fgetline(f, LineBuffer, line_buffer_size);
  if (n < 0) return Step::stop;
  ++scan.line_number;
  scan.line_length = n;
  const int at = match_line(LineBuffer, n);
  const bool invert = search_options.invert != 0;
  if (invert ? at < 0 : at >= 0)
    return report_line(static_cast<std::uint16_t>(invert ? 0 : at));
  return Step::go_on;
}

Step fast_scan(FileNumber f) {
  FileEntry& e = file_table[f];
  const std::uint8_t handle = e.handle;
  const bool counting = search_options.line_numbers || search_options.invert;
  const bool invert = search_options.invert != 0;
  const SearchOptions& o = search_options;
  const bool first_occurrence_decides = !o.at_line_start && !o.at_line_end && !o.whole_word;
  const bool prints_text = !o.count_only && !o.names_only && !o.show_offsets;
  const std::size_t m = pattern_length;
  const std::uint64_t scan_start = filepos(f);
  // Every way out but the plain end of the data leaves the DOS position
  // where the line-by-line reader would have left it.
  auto finish = [&](std::uint64_t looked_to) {
    place_as_reader_would(handle, scan_start, looked_to);
    return Step::stop;
  };
  auto one_piece = [&](bool at_data_end) {
    if (scan_one_piece(f) == Step::go_on) return Step::go_on;
    if (at_data_end) return Step::stop;
    return finish(looked_to_after_fgetline(f));
  };

  if (e.mode & mode_end_of_data) return Step::stop;  // no system call after the end
  for (;;) {
    if (!fgetline_ended_line) {
      // A cut piece was handed out last: its line goes on through fgetline.
      if (one_piece(false) == Step::stop) return Step::stop;
      continue;
    }
    return_buffered_input(f);
    const unsigned char* data = nullptr;
    const std::size_t available = dos_read_view(handle, &data);
    const std::uint64_t base = dos_seek(handle, 0, 1);
    std::size_t end = available == 0 ? 0 : complete_lines_end(data, available);
    if (end > 0) {
      if (const void* z = std::memchr(data, ctrl_z, end))
        end = line_start_of(data, 0, static_cast<std::size_t>(static_cast<const unsigned char*>(z) - data));
    }
    if (end == 0) {
      // No complete line without Ctrl-Z here, or the end of the data: the
      // next line goes through fgetline to its end (a line of megabytes
      // must not cost a look at the whole read-ahead per piece).
      do {
        if (one_piece(available == 0) == Step::stop) return Step::stop;
      } while (!fgetline_ended_line);
      continue;
    }

    std::size_t cursor = 0;
    bool left_the_view = false;
    while (cursor < end) {
      const std::size_t hit = cursor + find_pattern(data + cursor, end - cursor);
      if (hit >= end) {
        pass_over(data + cursor, end - cursor, counting);
        cursor = end;
        break;
      }
      const std::size_t start = line_start_of(data, cursor, hit);
      const std::size_t stop = line_end_of(data, start, hit, end);
      pass_over(data + cursor, start - cursor, counting);
      const std::size_t length = stop - start;
      if (length > piece) {
        // A long line with an occurrence: its pieces through fgetline.
        dos_consume(handle, start);
        do {
          if (one_piece(false) == Step::stop) return Step::stop;
        } while (!fgetline_ended_line);
        left_the_view = true;
        break;
      }
      ++scan.line_number;
      scan.line_length = static_cast<std::int16_t>(length);
      scan.line_start = base + start;
      int at;
      bool copied = false;
      if (first_occurrence_decides) {
        // No anchor and no word test: the leftmost occurrence in the line
        // is the match, and find_pattern found it (none lies between the
        // line's start and hit). One running into the terminator is none.
        at = hit + m <= stop ? static_cast<int>(hit - start) : -1;
      } else {
        std::memcpy(LineBuffer, data + start, length);
        copied = true;
        at = match_line(LineBuffer, static_cast<int>(length));
      }
      if (invert ? at < 0 : at >= 0) {
        if (!copied && prints_text) std::memcpy(LineBuffer, data + start, length);
        if (report_line(static_cast<std::uint16_t>(invert ? 0 : at)) == Step::stop) {
          dos_consume(handle, stop + 2);
          return finish(base + stop + 2);
        }
      }
      cursor = stop + 2;
    }
    if (!left_the_view) dos_consume(handle, end);
  }
}

}  // namespace litseek
