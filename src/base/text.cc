/*
 * Upper-cases a string's ASCII letters in place, leaving its length alone.
 */
#include "base/text.h"

namespace litseek {

// With length 0 the loop writes nothing.
void upcase_string(BoundedString& s) {
  for (std::uint16_t i = 0; i < s.length; ++i) s.chars[i] = upcase_char(s.chars[i]);
}

}  // namespace litseek
