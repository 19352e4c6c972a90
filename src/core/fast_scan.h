#pragma once
#include <cstddef>
#include <cstdint>

#include "core/prepared_search.h"
#include "io/file_table.h"
#include "base/step.h"

namespace litseek {

// The whole-buffer search: instead of reading every line into the line
// buffer and matching it there, it searches the bytes the reader has read
// ahead for the pattern and hands only the lines that hold an occurrence to
// the line matcher. Lines, line numbers, 1024-byte pieces, line starts and
// the Ctrl-Z rule come out exactly as fgetline gives them: wherever a stretch
// holds a Ctrl-Z byte, a line longer than 1024 bytes with an occurrence, or a
// line not wholly read ahead, that stretch goes through fgetline itself.

// The whole-buffer search's part of preparing s (after the matcher's
// tables): the pattern as the byte finder searches it, Ctrl-Z its stop byte.
void build_byte_pattern(PreparedSearch& s);

// Whether the whole-buffer search can stand in for the line-by-line scan of
// f under s (not for printed inverted lines, not for the empty pattern, only
// for buffered input).
bool fast_scan_applies(const PreparedSearch& s, FileNumber f);

// Scans f to its end under s as the line-by-line scan would; the scan state
// must be set up. Returns Step::stop when the report ended the file (names
// only).
Step fast_scan(const PreparedSearch& s, FileNumber f);

// The exact line-by-line step: reads one piece with fgetline, matches and
// reports it. Step::stop at the end of the data or when the report ends the
// file. scan_file's loop repeats it; the whole-buffer search falls back on it.
Step scan_one_piece(const PreparedSearch& s, FileNumber f);

// The next line of complete lines data[cursor..end) (cursor a line start)
// that holds an occurrence or a Ctrl-Z byte, as the byte finder finds it.
// Reads only those bytes and s (any thread).
struct FoundLine {
  std::size_t hit = 0;        // where the byte finder stopped; end: nothing before end
  std::uint64_t passed = 0;   // line pieces before the line (when counting)
  std::size_t start = 0;      // the line's first byte
  std::size_t stop = 0;       // the CR of its CR LF
  bool for_reader = false;    // longer than a piece, or holding a Ctrl-Z: fgetline's
  int at = -1;                // the match in it (when not for the reader), or -1
};
FoundLine find_line(const PreparedSearch& s, const unsigned char* data, std::size_t cursor,
                    std::size_t end, bool counting);

// Whether scan_file uses the whole-buffer search where it applies (tests
// turn it off to run the line-by-line scan, the reference).
extern bool fast_scan_enabled;

// Whether the byte pattern may use the vector code: read by
// build_byte_pattern, so a change holds from the next search prepared (tests
// run the scalar code this way too).
extern bool fast_scan_use_vectors;

}  // namespace litseek
