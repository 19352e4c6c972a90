// The read-ahead of a buffered input, seen as lines.
#include "io/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "io/line_reader.h"
#include "dos/dos.h"

namespace litseek {

namespace {

constexpr unsigned char cr = '\r';
constexpr unsigned char lf = '\n';

}  // namespace

std::size_t complete_lines_end(const unsigned char* data, std::size_t n) {
  std::size_t end = n;
  while (end > 1) {
    const void* hit = memrchr(data + 1, lf, end - 1);
    if (hit == nullptr) return 0;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[i - 1] == cr) return i + 1;
    end = i;
  }
  return 0;
}

bool read_ahead_applies(FileNumber f) {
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
  if (v.available == 0) return v;
  v.lines_end = complete_lines_end(v.data, v.available);
  return v;
}

void consume_read_ahead(FileNumber f, std::size_t n) { dos_consume(file_table[f].handle, n); }

bool block_tally_ahead(FileNumber f, BlockTally* t) { return dos_block_tally(file_table[f].handle, t); }

void place_as_reader_would(FileNumber f, std::uint64_t scan_start, std::uint64_t looked_to) {
  const std::uint8_t handle = file_table[f].handle;
  std::uint64_t blocks = (looked_to - scan_start + data_size - 1) / data_size;
  std::uint64_t target = scan_start + blocks * data_size;
  std::uint64_t size = dos_seek(handle, 0, 2);
  if (io_status == 0) dos_seek(handle, static_cast<std::int64_t>(std::min(target, size)), 0);
}

std::uint64_t looked_to_after_fgetline(FileNumber f) {
  const std::uint64_t next = filepos(f);
  if (fgetline_ended_line) return next;
  const FileEntry& e = file_table[f];
  return next + ((e.count > 0 && e.position[0] == cr) ? 2 : 1);
}

std::size_t line_start_in(const unsigned char* data, std::size_t from, std::size_t pos) {
  std::size_t end = pos;
  while (end > from) {
    const void* hit = memrchr(data + from, lf, end - from);
    if (hit == nullptr) break;
    std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (i > from && data[i - 1] == cr) return i + 1;
    end = i;
  }
  return from;
}

std::size_t line_end_in(const unsigned char* data, std::size_t line_start, std::size_t pos,
                        std::size_t n) {
  std::size_t i = std::max(pos, line_start + 1);
  for (;;) {
    const void* hit = std::memchr(data + i, lf, n - i);
    std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[at - 1] == cr) return at - 1;
    i = at + 1;
  }
}

}  // namespace litseek
