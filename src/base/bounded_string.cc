/*
 * Edits counted strings in place, clamping each write to the room left.
 */
#include "base/bounded_string.h"

#include <cstring>

namespace litseek {

void bounded_assign(BoundedString& s, const char* text, std::size_t n) {
  // Only the length is cleared, so text may point into s itself; memmove copes with the overlap.
  s.length = 0;
  bounded_append(s, text, n);
}

void bounded_append(BoundedString& s, const char* text, std::size_t n) {
  std::size_t room = bounded_capacity - s.length;
  if (n > room) n = room;
  // An empty string_view may carry a null pointer, which memmove must not get even for zero bytes.
  if (n == 0) return;
  std::memmove(s.chars + s.length, text, n);
  s.length = static_cast<std::uint16_t>(s.length + n);
}

void append_char(BoundedString& s, char c) {
  if (s.length < bounded_capacity) s.chars[s.length++] = c;
}

std::uint16_t trimmed_length(const BoundedString& s) {
  std::uint16_t n = s.length;
  while (n > 0 && s.chars[n - 1] == ' ') --n;
  return n;
}

}  // namespace litseek
