#pragma once
#include <cstdint>
#include <ctime>
#include <string_view>

// What the files of the directory services share among themselves: the
// name match (dos_name_match.cc) and the packed time (dos_time.cc), for the
// search of dos_find.cc. Nothing above src/dos/ includes this.

namespace litseek {

// Whether c is one of the wildcards '*' and '?'.
inline bool is_wildcard(char c) { return c == '*' || c == '?'; }

// '*' any run of characters (none included), '?' exactly one, ASCII letters
// without regard to case; "*.*" matches every name, one without a dot too.
bool name_matches(std::string_view pattern, std::string_view name);

// False for a name the layer could not open again as the same file: the
// name rule would drop its trailing blank, read its '\' as a separator, or
// take its leading letter and ':' for a drive.
bool reopenable(std::string_view name);

// DOS's packed forms of a moment: time hhhhhmmmmmmsssss (seconds halved),
// date yyyyyyymmmmddddd (years from 1980).
struct PackedTime {
  std::uint16_t time;
  std::uint16_t date;
};
// The local time of t packed; times outside 1980..2107 are held at the
// nearest end of that range.
PackedTime pack_time(std::time_t t);

}  // namespace litseek
