#pragma once
#include <cstddef>
#include <cstdint>

#include "core/prepared_search.h"
#include "io/file_table.h"
#include "base/step.h"

namespace litseek {

// The whole-buffer search: instead of reading every line into the line
// buffer and matching it there, it searches the bytes the reader has read
// ahead for the pattern and hands only the pieces that hold an occurrence to
// the line matcher. Lines, line numbers, 1024-byte pieces, line starts and
// the Ctrl-Z rule come out exactly as fgetline gives them: the pieces are
// cut where the reader cuts them, each trimmed of its trailing Ctrl-Z bytes;
// a piece of nothing but Ctrl-Z bytes, and a piece not wholly read ahead, go
// through fgetline itself.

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

// The next piece of data[cursor..end) in which the byte finder stops (at
// an occurrence, or at Ctrl-Z bytes that may make a piece of nothing else),
// decided as fgetline and the line matcher decide it. data[cursor] begins a
// piece (a line, or a line's next 1024 bytes), and end ends one: end is just
// after a CR LF, or a cut 1024 bytes into a line not followed by the CR LF
// that would end it there. Reads only those bytes and s (any thread).
struct FoundPiece {
  std::size_t hit = 0;        // where the byte finder stopped; end: nothing before end
  std::uint64_t passed = 0;   // pieces before the piece (when counting)
  std::size_t start = 0;      // the piece's first byte
  std::size_t length = 0;     // its bytes, trailing Ctrl-Z bytes dropped
  std::size_t next = 0;       // where the next piece begins (past the CR LF that ends it)
  bool cut = false;           // it does not end its line
  bool ends_data = false;     // nothing but Ctrl-Z bytes: the reader's end of the data
  int at = -1;                // the match in it, or -1
};
FoundPiece find_piece(const PreparedSearch& s, const unsigned char* data, std::size_t cursor,
                      std::size_t end, bool counting);

// The byte after the piece that the reader looks at before it returns the
// piece, plus one: where a names-only stop leaves the DOS position from.
// For a cut piece the byte at next, and the one after it when that is a CR
// (the reader looks for its LF before it pushes the CR back).
std::size_t looked_to(const FoundPiece& piece, const unsigned char* data);

// Whether scan_file uses the whole-buffer search where it applies (tests
// turn it off to run the line-by-line scan, the reference).
extern bool fast_scan_enabled;

// Whether the byte pattern may use the vector code: read by
// build_byte_pattern, so a change holds from the next search prepared (tests
// run the scalar code this way too).
extern bool fast_scan_use_vectors;

}  // namespace litseek
