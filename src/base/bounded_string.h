#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace litseek {

// Every string of the program has room for 100 characters.
inline constexpr std::uint16_t bounded_capacity = 100;

// A counted string of any bytes, NUL included. Laid out as the program's
// 102-byte string buffers are: a 16-bit length, then the characters. Storing
// past the capacity keeps the first 100 characters and reports nothing.
struct BoundedString {
  std::uint16_t length = 0;
  char chars[bounded_capacity];
};
static_assert(sizeof(BoundedString) == 102);

// Replaces s with the first (at most 100) of the n bytes at text.
void bounded_assign(BoundedString& s, const char* text, std::size_t n);
inline void bounded_assign(BoundedString& s, std::string_view text) {
  bounded_assign(s, text.data(), text.size());
}
// Appends the n bytes at text, as many as still fit.
void bounded_append(BoundedString& s, const char* text, std::size_t n);
inline void bounded_append(BoundedString& s, std::string_view text) {
  bounded_append(s, text.data(), text.size());
}
// Appends one character; dropped when the string is full.
void append_char(BoundedString& s, char c);

inline std::string_view bounded_view(const BoundedString& s) {
  return std::string_view(s.chars, s.length);
}
// Length without the trailing blanks.
std::uint16_t trimmed_length(const BoundedString& s);

}  // namespace litseek
