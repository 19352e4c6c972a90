#pragma once
#include "io/file_table.h"
#include "base/bounded_string.h"

namespace litseek {

// Reads f line by line into LineBuffer to its end under the run's prepared
// search, reporting each selected line under name; returns early when the
// report ends the file (names only). Where it applies, the whole-buffer
// search stands in for the line-by-line loop.
void scan_file(FileNumber f, const BoundedString& name);

}  // namespace litseek
