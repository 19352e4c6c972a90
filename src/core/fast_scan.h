#pragma once
#include <cstddef>
#include <cstdint>

#include "io/file_table.h"
#include "support/step.h"

namespace litseek {

// The whole-buffer search: instead of reading every line into the line
// buffer and matching it there, it searches the bytes the DOS layer has read
// ahead for the pattern and hands only the lines that hold an occurrence to
// the line matcher. Lines, line numbers, 1024-byte pieces, line starts and
// the Ctrl-Z rule come out exactly as fgetline gives them: wherever a stretch
// holds a Ctrl-Z byte, a line longer than 1024 bytes with an occurrence, or a
// line not wholly read ahead, that stretch goes through fgetline itself.

// Whether the whole-buffer search can stand in for the line-by-line scan of
// f under the options in force (not for printed inverted lines, not for the
// empty pattern, only for buffered input).
bool fast_scan_applies(FileNumber f);

// Scans f to its end as scan_file's loop would; the scan state must be set
// up. Returns Step::stop when the report ended the file (names only).
Step fast_scan(FileNumber f);

// The exact line-by-line step that the whole-buffer search falls back on:
// reads one piece with fgetline, matches and reports it. Step::stop at the
// end of the data or when the report ends the file.
Step scan_one_piece(FileNumber f);

// Search primitives, exposed for tests and benchmarks.

// The first position p in [0, n - m] at which the pattern occurs in data
// through the CaseMap, or n when none does. Chooses its vector code once.
std::size_t find_pattern(const unsigned char* data, std::size_t n);
// The same with the portable scalar code only (the reference for tests).
std::size_t find_pattern_scalar(const unsigned char* data, std::size_t n);
// Prepares find_pattern for the pattern and CaseMap now built.
void prepare_fast_scan();

// The lines (pieces of at most 1024 bytes, an empty line counting one) in
// data[0..n), which begins at a line start and ends just after a CR LF.
std::uint64_t count_pieces(const unsigned char* data, std::size_t n);
std::uint64_t count_pieces_scalar(const unsigned char* data, std::size_t n);

// Whether scan_file uses the whole-buffer search where it applies (tests
// turn it off to run the line-by-line scan, the reference).
extern bool fast_scan_enabled;

// Turns the vector code off (tests run the scalar code this way too).
extern bool fast_scan_use_vectors;

}  // namespace litseek
