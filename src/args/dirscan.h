#pragma once

#include "support/bounded_string.h"
#include "support/dos.h"
#include "support/function_ref.h"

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

}  // namespace litseek
