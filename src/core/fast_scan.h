#pragma once
#include <cstddef>
#include <cstdint>

#include "core/byte_finder.h"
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

// The next line of complete lines data[cursor..end) (cursor a line start)
// that holds an occurrence or a Ctrl-Z byte, as the byte finder finds it.
struct FoundLine {
  std::size_t hit = 0;        // where the byte finder stopped; end: nothing before end
  std::uint64_t passed = 0;   // line pieces before the line (when counting)
  std::size_t start = 0;      // the line's first byte
  std::size_t stop = 0;       // the CR of its CR LF
  bool for_reader = false;    // longer than a piece, or holding a Ctrl-Z: fgetline's
  int at = -1;                // the match in it (when not for the reader), or -1
};
FoundLine find_line(const unsigned char* data, std::size_t cursor, std::size_t end,
                    bool counting);

// Prepares the search for the pattern and CaseMap now built.
void prepare_fast_scan();

// The pattern as the byte finder searches it, made by prepare_fast_scan.
extern BytePattern fast_scan_pattern;

// Whether scan_file uses the whole-buffer search where it applies (tests
// turn it off to run the line-by-line scan, the reference).
extern bool fast_scan_enabled;

// Turns the vector code off (tests run the scalar code this way too); read
// by prepare_fast_scan and at every scan.
extern bool fast_scan_use_vectors;

}  // namespace litseek
