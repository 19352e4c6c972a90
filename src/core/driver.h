#pragma once
#include <cstdint>

#include "base/bounded_string.h"
#include "dos/dos.h"

namespace litseek {

extern std::uint64_t files_found;        // entries handed to visit_file
extern const BoundedString stdin_label;  // "<stdin>"

// The main part of a run: set-up, the search of standard input or of every
// file argument, the count line and "No files found.".
void search_main();

// The program's FileVisitor: counts the entry, opens, scans and closes it;
// an entry that cannot be opened is skipped in silence.
void visit_file(const BoundedString& path, const DirEntryRecord& entry);

// Expands one file argument through the walker into visit_file.
void search_argument(const BoundedString& argument);

void reset_driver_state();

// Every module's program-wide state back to its start value: start-up and
// every test fixture run it first.
void reset_program_state();

}  // namespace litseek
