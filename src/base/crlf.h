#pragma once
#include <cstddef>

namespace litseek {

// CR LF text: a line ends with CR LF, and trailing Ctrl-Z bytes end the
// data. The bytes, and where a CR LF ends a line in a span of such text.
inline constexpr unsigned char cr = '\r';
inline constexpr unsigned char lf = '\n';
inline constexpr unsigned char ctrl_z = 0x1A;

// The first LF in data[from..n) whose byte before is a CR (from >= 1, so
// that byte is data's too), or n when there is none.
std::size_t lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n);

// The last such LF in data[from..n) (from >= 1), or n when there is none.
std::size_t last_lf_after_cr(const unsigned char* data, std::size_t from, std::size_t n);

}  // namespace litseek
