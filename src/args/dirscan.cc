// The directory walker: expands one file argument into the entries it
// names, through DOS's get attributes, find first and find next.
//
// One path buffer per call is shared by every level: a level appends an
// entry's name (and, to recurse, a separator) and sets the path back to the
// length it found before it moves to the next entry. Each level has its own
// search-pattern buffer and its own record, and points DOS at that record
// again before every find next, because the visitor may search directories
// itself between two finds.
//
// Paths and patterns hold at most 100 characters. An entry whose path would
// not fit with its name is passed over: a path cut short would name another
// file. A directory is searched with "*.*" where that fits behind its path
// and separator, else with "*", which matches the same names here; where
// not even "*" fits, no name below it could fit in a path either, and it is
// not searched (a cut pattern would make another search). So a walk reaches
// every path of at most 100 characters, and no longer one.
#include "args/dirscan.h"

#include <cstring>
#include <new>
#include <string_view>

#include "dos/arena.h"
#include "base/text.h"

namespace litseek {

namespace {

// Read-only, hidden, system, volume label, directory and archive: every
// entry DOS has, for every search the walker makes.
constexpr std::uint16_t search_mask = 0x3F;
constexpr std::string_view every_name = "*.*";
constexpr std::string_view any_name = "*";  // the same names, one character shorter

struct Walk {
  BoundedString* path;
  char separator;  // path_separator, read once per call
  bool d = false;  // the named directory is not searched
  bool n = false;  // the named directory is not handed on
  bool p = false;  // directories after their contents
  bool r = false;  // subdirectories searched too, to any depth
  FileVisitor visitor;
};

bool is_slash(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A 102-byte string buffer from the heap; released with ldisp.
BoundedString* new_string() { return ::new (lnew(sizeof(BoundedString))) BoundedString; }

void p(Walk& w, std::string_view directory, std::string_view pattern);

// The pattern for every name of a directory whose search text begins with
// prefix characters (its path and separator): "*.*", or "*" where "*.*"
// would not fit; empty where neither fits.
std::string_view every_name_behind(std::size_t prefix) {
  if (prefix + every_name.size() <= bounded_capacity) return every_name;
  if (prefix + any_name.size() <= bounded_capacity) return any_name;
  return {};
}

// One entry found by a level's search; the path holds the level's directory
// prefix and is given back at the same length.
void visit_entry(Walk& w, const DirEntryRecord& record) {
  BoundedString& path = *w.path;
  std::string_view name(record.name, ::strnlen(record.name, sizeof record.name));
  if (name == "." || name == "..") return;
  bool directory = (record.attributes & attr_directory) != 0;
  if (path.length + name.size() > bounded_capacity) return;

  std::uint16_t keep = path.length;
  bounded_append(path, name);
  if (!directory) {
    w.visitor(path, record);
  } else {
    if (!w.p) w.visitor(path, record);
    const std::string_view every = w.r ? every_name_behind(path.length + 1u) : std::string_view();
    if (!every.empty()) {
      std::uint16_t named = path.length;
      append_char(path, w.separator);
      p(w, bounded_view(path), every);
      path.length = named;
    }
    if (w.p) w.visitor(path, record);
  }
  path.length = keep;
}

// One level of the search: every entry matching directory + pattern.
void p(Walk& w, std::string_view directory, std::string_view pattern) {
  if (directory.size() + pattern.size() > bounded_capacity) return;
  BoundedString* search = new_string();
  bounded_assign(*search, directory);
  bounded_append(*search, pattern);
  strip_dot_prefix(*search);

  DirEntryRecord record{};  // no stale search state for find first to meet
  dos_set_dta(&record);
  dos_find_first(*search, search_mask);
  while (io_status == 0) {
    visit_entry(w, record);
    dos_set_dta(&record);
    dos_find_next();
  }
  ldisp(search);
}

// Hands on the named directory itself; the path then holds the argument.
void yield_argument(Walk& w, const BoundedString& argument) {
  DirEntryRecord record{};  // no stale search state for find first to meet
  dos_set_dta(&record);
  dos_find_first(argument, search_mask);
  if (io_status == 0 && (record.attributes & attr_directory) != 0) w.visitor(*w.path, record);
}

// '.' and a drive's "c:.": DOS is asked for "*.*" (after the drive), and
// the paths handed on begin with the argument and the separator.
void star_dot_star(Walk& w) {
  append_char(*w.path, w.separator);
  std::string_view directory = bounded_view(*w.path);
  directory.remove_suffix(directory.size() < 2 ? directory.size() : 2);
  p(w, directory, every_name);
}

// The named directory, searched and handed on as D, N and P say.
void named_directory(Walk& w, const BoundedString& argument) {
  if (!w.n && !w.p) yield_argument(w, argument);
  bool appended = false;
  if (!w.d) {
    std::uint16_t before = w.path->length;
    append_char(*w.path, w.separator);
    appended = w.path->length != before;
    std::string_view every = every_name_behind(argument.length + 1u);
    if (!every.empty()) {
      char all[1 + every_name.size()] = {w.separator};
      every.copy(all + 1, every.size());
      p(w, bounded_view(argument), std::string_view(all, 1 + every.size()));
    }
  }
  if (!w.n && w.p) {
    if (appended) --w.path->length;
    yield_argument(w, argument);
  }
}

void expand(Walk& w, const BoundedString& argument) {
  const std::uint16_t length = argument.length;
  const char* c = argument.chars;
  // The drive forms need a letter before the ':': "9:." or "+:" is a Linux
  // name, handled as any other argument (as a drive form, "9:." would hand
  // on paths in the directory "9:" while searching the current one).
  const bool drive = length >= 2 && c[1] == ':' && is_letter(c[0]);
  if (length == 1 && is_slash(c[0])) return p(w, bounded_view(argument), every_name);
  if (length == 3 && drive && is_slash(c[2])) return p(w, bounded_view(argument), every_name);
  if (length == 3 && drive && c[2] == '.') return star_dot_star(w);
  if (length == 1 && c[0] == '.') return star_dot_star(w);
  if (length == 2 && drive) return p(w, bounded_view(argument), every_name);

  std::uint16_t attributes = dos_get_attributes(argument);
  bool unreadable = io_status != 0;
  WildcardSpan span = backup_over_wcspec(argument);
  if (span.wildcard || unreadable) {
    w.path->length = span.separator_at;
    return p(w, bounded_view(argument), {});
  }
  if ((attributes & attr_directory) != 0) return named_directory(w, argument);

  // A file: handed on as typed, not as DOS spells the name it found.
  DirEntryRecord record{};  // no stale search state for find first to meet
  dos_set_dta(&record);
  dos_find_first(argument, search_mask);
  if (io_status == 0) w.visitor(argument, record);
}

}  // namespace

WildcardSpan backup_over_wcspec(const BoundedString& argument) {
  WildcardSpan span{0, false};
  for (std::uint16_t i = argument.length; i-- > 0;) {
    char c = argument.chars[i];
    if (c == '*' || c == '?') span.wildcard = true;
    if (is_slash(c) || (c == ':' && i == 1 && is_letter(argument.chars[0]))) {
      span.separator_at = static_cast<std::uint16_t>(i + 1);
      break;
    }
  }
  return span;
}

namespace {
// A letter and ':' at the given place: what DOS reads as a drive there.
bool drive_at(const BoundedString& s, std::uint16_t at) {
  return at == 0 && s.length >= 2 && is_letter(s.chars[0]) && s.chars[1] == ':';
}
}  // namespace

// Only a drive letter's ':' is skipped: Linux names may hold ':', and ".:"
// is a directory, not a drive. A '.' goes with the whole run of separators
// behind it: a directory argument that ends in a separator gets one more
// ("./" becomes ".//*.*"), and taking off "./" alone would leave "/*.*", the
// root. A removal that would leave a letter and ':' at the front stops, or
// the pattern would name a drive ("./c:/x" is the directory "c:" here, not
// the root).
void strip_dot_prefix(BoundedString& pattern) {
  const std::uint16_t at = (pattern.length > 2 && drive_at(pattern, 0)) ? 2 : 0;
  for (;;) {
    if (at >= pattern.length || pattern.chars[at] != '.') return;
    std::uint16_t end = static_cast<std::uint16_t>(at + 1);  // behind the run
    while (end < pattern.length && is_slash(pattern.chars[end])) ++end;
    if (end == at + 1 || end >= pattern.length) return;  // no run, or nothing after it
    if (at == 0 && pattern.length - end >= 2 && is_letter(pattern.chars[end]) &&
        pattern.chars[end + 1] == ':')
      return;
    std::memmove(pattern.chars + at, pattern.chars + end, pattern.length - end);
    pattern.length = static_cast<std::uint16_t>(pattern.length - (end - at));
  }
}

void each_directory_member(const BoundedString& argument, const BoundedString& flags,
                           FileVisitor visitor) {
  if (trimmed_length(argument) == 0) return;
  Walk w{new_string(), path_separator, false, false, false, false, visitor};
  each_char(flags, [&](char c) {
    switch (upcase_char(c)) {
      case 'D': w.d = true; break;
      case 'N': w.n = true; break;
      case 'P': w.p = true; break;
      case 'R': w.r = true; break;
      default: break;
    }
    return Step::go_on;
  });
  if (w.d) w.n = false;
  bounded_assign(*w.path, bounded_view(argument));
  expand(w, argument);
  ldisp(w.path);
}

}  // namespace litseek
