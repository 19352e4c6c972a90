// The name match of the directory search: which names of a listing a
// pattern with wildcards takes, and which of them the layer could open
// again by the same name.
#include <string_view>

#include "base/text.h"
#include "dos/find_internal.h"

namespace litseek {

// Backtracks only to the last '*', so the cost is at most the product of
// the two lengths.
bool name_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || upcase_char(pattern[p]) == upcase_char(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool reopenable(std::string_view name) {
  if (name.empty() || name.back() == ' ') return false;
  if (name.find('\\') != std::string_view::npos) return false;
  char first = upcase_char(name[0]);
  if (name.size() >= 2 && name[1] == ':' && first >= 'A' && first <= 'Z') return false;
  return true;
}

}  // namespace litseek
