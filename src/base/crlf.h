#pragma once
#include <cassert>
#include <cstddef>
#include <cstring>

namespace litseek {

// CR LF text: a line ends with CR LF, and trailing Ctrl-Z bytes end the
// data. The bytes, and where a CR LF ends a line in a span of such text:
// the LF found with memchr or memrchr, then the byte before it looked at (a
// lone LF is an ordinary byte of its line). Inline: the whole-buffer search
// asks for both ends of every line with an occurrence.
inline constexpr unsigned char cr = '\r';
inline constexpr unsigned char lf = '\n';
inline constexpr unsigned char ctrl_z = 0x1A;

// The first LF in data[from..n) whose byte before is a CR (from >= 1, so
// that byte is data's too), or n when there is none.
inline std::size_t lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n) {
  assert(from >= 1);
  while (from < n) {
    const void* hit = std::memchr(data + from, lf, n - from);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at - 1] == cr) return at;
    from = at + 1;
  }
  return n;
}

// Just after the last CR LF that lies wholly in data[from..n), or from when
// there is none.
inline std::size_t after_last_crlf(const unsigned char* data, std::size_t from, std::size_t n) {
  std::size_t end = n;
  while (end > from + 1) {
    const void* hit = memrchr(data + from + 1, lf, end - from - 1);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at - 1] == cr) return at + 1;
    end = at;
  }
  return from;
}

}  // namespace litseek
