#pragma once
#include <cstddef>
#include <cstdint>

#include "io/file_table.h"
#include "dos/dos.h"

namespace litseek {

// The read-ahead of a buffered input, seen as lines: what a whole-buffer
// search needs to pass over the reader's 512-byte blocks and still leave
// every position where the reader would have left it.

// Whether f is a buffered entry open for reading (only such an entry has a
// read-ahead to look at), and whether its data has ended.
bool read_ahead_applies(FileNumber f);
bool read_ahead_ended(FileNumber f);

// The complete lines read ahead from the reader's position on, and the
// complete pieces, for a caller whose fgetline calls all give one limit:
// the reader's position is then always a piece start (a line's, or a
// multiple of the limit on in a line), so the pieces of the line at data[0]
// are cut from there.
struct LinesAhead {
  const unsigned char* data = nullptr;  // the bytes from the reader's position
  std::size_t available = 0;  // bytes read ahead; 0 at the end of the data
  // Just after the last CR LF, or 0 when no line ends in the view.
  std::size_t lines_end = 0;
  // Just after the last complete piece: lines_end, or past it the last cut
  // of the line after it whose next two bytes are in the view (so that a
  // CR LF there would be seen, and the byte the reader looks at after the
  // piece is there). The pieces hold Ctrl-Z bytes too: the
  // reader's rule for them (trailing Ctrl-Z bytes dropped, a piece of
  // nothing else ending the data) is the caller's to apply.
  std::size_t pieces_end = 0;
  std::uint64_t position = 0;  // offset in the file of data[0]
  // Nothing follows the view: the data ends at its end, as a read after it
  // would find without a system call.
  bool last = false;
};

// Gives the entry's buffered bytes back to DOS (so the reader's position is
// the handle's) and returns the bytes read ahead from there, reading more
// when none are; their lines are not yet looked for (complete_pieces).
// Valid until the next call on f.
LinesAhead lines_read_ahead(FileNumber f);

// Finds the view's complete lines and pieces (lines_end, pieces_end) for a
// caller whose fgetline limit is limit. Apart from lines_read_ahead, as a
// block's tally needs neither: the look is the only touch of a file a worker
// read and tallied, whose bytes lie in another processor's cache.
void complete_pieces(LinesAhead& v, std::size_t limit);

// Hands n bytes of that view out, as reading them would.
void consume_read_ahead(FileNumber f, std::size_t n);

// After the whole of a last view was handed out: the end of the data, as
// fgetline marks it where a read gives nothing and nothing of a piece is
// stored, without that read.
void end_read_ahead(FileNumber f);

// Right after lines_read_ahead: when the lines from the reader's position on
// were counted where their block was read, true and the tally (t->to: the
// bytes they take, which consume_read_ahead may hand out at once).
bool block_tally_ahead(FileNumber f, BlockTally* t);

// Leaves the DOS position where the reader would have left it had it read
// from scan_start, in whole blocks of 512, up to the byte at looked_to.
void place_as_reader_would(FileNumber f, std::uint64_t scan_start, std::uint64_t looked_to);

// The last byte the reader looked at, plus one, after the fgetline just
// made: after a CR LF the next line's start; after a cut piece the byte at
// the reader's position, and the one after it when that byte is a CR (the
// reader looks for its LF before it pushes the CR back).
std::uint64_t looked_to_after_fgetline(FileNumber f);

}  // namespace litseek
