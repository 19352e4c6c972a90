// Where a CR LF ends a line: the LF found with memchr or memrchr, then the
// byte before it looked at; a lone LF is an ordinary byte of its line.
#include "base/crlf.h"

#include <cassert>
#include <cstring>

namespace litseek {

std::size_t lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n) {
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

std::size_t last_lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n) {
  assert(from >= 1);
  std::size_t end = n;
  while (end > from) {
    const void* hit = memrchr(data + from, lf, end - from);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at - 1] == cr) return at;
    end = at;
  }
  return n;
}

}  // namespace litseek
