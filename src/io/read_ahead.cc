// The read-ahead of a buffered input, seen as lines.
#include "io/read_ahead.h"

#include <algorithm>

#include "io/line_reader.h"
#include "dos/dos.h"
#include "base/crlf.h"

namespace litseek {

bool read_ahead_applies(FileNumber f) {
  // Both bits must be set, so a buffered output fails here, as does a console input left
  // unbuffered; the range test comes first to keep the index inside the table.
  return f < file_table_size && (file_table[f].mode & (mode_buffered | mode_readable)) ==
                                    (mode_buffered | mode_readable);
}

bool read_ahead_ended(FileNumber f) { return (file_table[f].mode & mode_end_of_data) != 0; }

LinesAhead lines_read_ahead(FileNumber f) {
  const std::uint8_t handle = file_table[f].handle;
  return_buffered_input(f);
  LinesAhead v;
  v.available = dos_read_view(handle, &v.data);
  v.position = dos_seek(handle, 0, 1);
  // At the end of the data, last stays false and both ends stay 0, so callers must test available
  // first.
  if (v.available == 0) return v;
  v.last = dos_view_is_last(handle);
  return v;
}

void complete_pieces(LinesAhead& v, std::size_t limit) {
  if (v.available == 0) return;
  v.lines_end = after_last_crlf(v.data, 0, v.available);
  v.pieces_end = complete_pieces_end(v.lines_end, v.available, limit);
}

void consume_read_ahead(FileNumber f, std::size_t n) { dos_consume(file_table[f].handle, n); }

void end_read_ahead(FileNumber f) { file_table[f].mode |= mode_end_of_data; }

bool block_tally_ahead(FileNumber f, BlockTally* t) { return dos_block_tally(file_table[f].handle, t); }

void place_as_reader_would(FileNumber f, std::uint64_t scan_start, std::uint64_t looked_to) {
  const std::uint8_t handle = file_table[f].handle;
  // Rounds up to whole blocks: from 100 to 700 is 600 bytes, 2 blocks, target 1124, cut to 900 in
  // a 900-byte file. looked_to must not be below scan_start, or the unsigned difference wraps.
  std::uint64_t blocks = (looked_to - scan_start + data_size - 1) / data_size;
  std::uint64_t target = scan_start + blocks * data_size;
  std::uint64_t size = dos_seek(handle, 0, 2);
  // If the seek for the size failed, size means nothing, so no second seek is made and io_status
  // keeps the error.
  if (io_status == 0) dos_seek(handle, static_cast<std::int64_t>(std::min(target, size)), 0);
}

std::uint64_t looked_to_after_fgetline(FileNumber f) {
  const std::uint64_t next = filepos(f);
  if (fgetline_ended_line) return next;
  const FileEntry& e = file_table[f];
  // With next at 80, a CR there gives 82, another byte 81; count is tested before position is
  // read.
  return next + ((e.count > 0 && e.position[0] == cr) ? 2 : 1);
}

}  // namespace litseek
