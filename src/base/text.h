#pragma once
#include <cstdint>

#include "base/bounded_string.h"
#include "base/step.h"

namespace litseek {

// 'a'..'z' give 'A'..'Z'; every other byte comes back unchanged.
inline char upcase_char(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Applies upcase_char to every character of s in place.
void upcase_string(BoundedString& s);

// Calls body once per character of s, first to last; none for an empty s.
// The body may end the walk early by answering Step::stop.
template <class Body>
void each_char(const BoundedString& s, Body&& body) {
  for (std::uint16_t i = 0; i < s.length; ++i)
    if (body(s.chars[i]) == Step::stop) return;
}

}  // namespace litseek
