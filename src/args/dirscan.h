#pragma once
#include <cstdint>

#include "base/bounded_string.h"
#include "dos/dos.h"
#include "base/function_ref.h"

namespace litseek {

// Called once per entry the walker hands on: the path (valid only during
// the call) and the entry's record.
using FileVisitor = function_ref<void(const BoundedString& path, const DirEntryRecord& record)>;

// Expands one file argument into the entries it names and hands each to the
// visitor. flags: D (do not search the named directory; clears N), N (do not
// hand on the named directory), P (directories after their contents), R
// (recurse with "*.*"); either case, other letters ignored.
void each_directory_member(const BoundedString& argument, const BoundedString& flags,
                           FileVisitor visitor);

// Where the last part of an argument begins: separator_at is the 1-based
// position of its last separator ('/', '\', or ':' as the second character
// after a drive letter), 0 when there is none; wildcard tells whether a '*'
// or '?' follows that separator.
struct WildcardSpan {
  std::uint16_t separator_at;
  bool wildcard;
};
WildcardSpan backup_over_wcspec(const BoundedString& argument);

// Deletes each leading '.' and the run of separators ('/' or '\') behind it
// from a search pattern, after a drive letter and ':' when there is one, as
// long as something follows the run: "./*.c" becomes "*.c", ".//sub/*.*"
// "sub/*.*", "c:.//*.*" "c:*.*"; "./", "/" and "..//x" stay as they are.
void strip_dot_prefix(BoundedString& pattern);

}  // namespace litseek
