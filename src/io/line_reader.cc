// The line reader: a line is the bytes before CR LF, cut into pieces of at
// most limit bytes; trailing Ctrl-Z bytes end a text.
#include "io/line_reader.h"

#include <cstring>

#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "base/crlf.h"

namespace litseek {

bool fgetline_ended_line = true;

namespace {

bool readable_entry(FileNumber f) {
  return f < file_table_size && (file_table[f].mode & mode_readable) != 0;
}

void consume(FileEntry& e, std::size_t n) {
  e.position += n;
  e.count = static_cast<std::uint16_t>(e.count - n);
}

// The buffered procedure: a count >= 0, or -1 at the end of the data.
int buffered_line(FileNumber f, char* buffer, int limit) {
  FileEntry& e = file_table[f];
  int stored = 0;
  int room = limit;
  for (;;) {
    while (room > 0) {
      if (e.count > room) {
        // More is buffered than may be stored: the CR search and the copy
        // stop at room, and what is left stays buffered.
        auto* hit = static_cast<unsigned char*>(std::memchr(e.position, cr, room));
        int run = hit ? static_cast<int>(hit - e.position) : room;
        std::memcpy(buffer + stored, e.position, run);
        consume(e, run);
        stored += run;
        room -= run;
        break;
      }
      auto* hit = static_cast<unsigned char*>(std::memchr(e.position, cr, e.count));
      int run = hit ? static_cast<int>(hit - e.position) : e.count;
      std::memcpy(buffer + stored, e.position, run);
      consume(e, run);
      stored += run;
      room -= run;
      if (hit != nullptr) break;  // the read position is at the CR
      read_a_buffer(f);
      if (e.count == 0) break;
    }
    if (e.count == 0) {
      if (stored > 0) return stored;
      e.mode |= mode_end_of_data;
      return -1;
    }
    if (*e.position != cr) return stored;  // room used up; the rest comes next
    consume(e, 1);
    if (e.count == 0) read_a_buffer(f);
    if (e.count > 0 && *e.position == lf) {
      consume(e, 1);
      fgetline_ended_line = true;
      return stored;
    }
    // A CR not followed by LF is an ordinary byte of the line.
    if (room == 0) {
      fungetc(cr, f);
      return stored;
    }
    buffer[stored++] = cr;
    --room;
  }
}

// The unbuffered procedure: one read of limit bytes, then the position is
// set back to just behind the terminator.
int unbuffered_line(FileNumber f, char* buffer, int limit) {
  FileEntry& e = file_table[f];
  int n = static_cast<int>(dos_read(e.handle, buffer, static_cast<std::size_t>(limit)));
  if (n == 0) {
    e.mode |= mode_end_of_data;
    return -1;
  }
  int from = 0;
  for (;;) {
    auto* hit = static_cast<char*>(std::memchr(buffer + from, cr, n - from));
    if (hit == nullptr) return n;
    int p = static_cast<int>(hit - buffer);
    if (p < n - 1) {
      if (buffer[p + 1] == lf) {
        if (p + 2 < n) dos_seek(e.handle, -static_cast<std::int64_t>(n - (p + 2)), 1);
        fgetline_ended_line = true;
        return p;
      }
      from = p + 1;
      continue;
    }
    // The CR is the last byte read: the next byte decides.
    char next;
    if (dos_read(e.handle, &next, 1) == 0 || next == lf) {
      fgetline_ended_line = true;
      return p;
    }
    dos_seek(e.handle, -1, 1);
    return n;
  }
}

}  // namespace

FileNumber fopen(const BoundedString& name, std::string_view /*mode: "r" only*/) {
  std::uint16_t handle = dos_open(name, 0);
  if (io_status != 0) return no_file;
  std::uint16_t cls = fileclass(handle);
  if (handle >= file_table_size) stop_wild_descriptor();
  FileEntry& e = file_table[handle];
  e = FileEntry{};
  e.handle = static_cast<std::uint8_t>(handle);
  e.mode = mode_readable;
  if (!is_console(cls) && !give_buffer_block(handle)) {
    e = FileEntry{};
    dos_close(handle);
    io_status = dos_error::not_enough_memory;
    return no_file;
  }
  fgetline_ended_line = true;
  io_status = 0;
  return handle;
}

std::int16_t fgetline(FileNumber f, char* buffer, std::int16_t limit) {
  io_status = 0;
  if (!readable_entry(f) || limit < 1) {
    io_status = dos_error::invalid_handle;
    return -1;
  }
  FileEntry& e = file_table[f];
  if (e.mode & mode_end_of_data) return -1;
  fgetline_ended_line = false;
  int n = (e.mode & mode_buffered) ? buffered_line(f, buffer, limit)
                                   : unbuffered_line(f, buffer, limit);
  if (n <= 0) return static_cast<std::int16_t>(n);
  // Trailing Ctrl-Z bytes are dropped; a line of nothing else ends the data.
  int kept = n;
  while (kept > 0 && buffer[kept - 1] == ctrl_z) --kept;
  if (kept == 0) {
    e.mode |= mode_end_of_data;
    return -1;
  }
  return static_cast<std::int16_t>(kept);
}

std::uint64_t filepos(FileNumber f) {
  if (f >= file_table_size || file_table[f].mode == 0) {
    io_status = dos_error::invalid_handle;
    return 0;
  }
  const FileEntry& e = file_table[f];
  std::uint64_t at = dos_seek(e.handle, 0, 1);
  if (io_status != 0) return 0;
  if (e.mode & mode_buffered) {
    if (e.mode & mode_readable) return at - e.count;
    return at + (data_size - e.count);
  }
  return at;
}

void fclose(FileNumber f) {
  if (f >= file_table_size || file_table[f].mode == 0) {
    io_status = dos_error::invalid_handle;
    return;
  }
  FileEntry& e = file_table[f];
  if (e.mode & mode_buffered) {
    if (e.mode & mode_writable) fflush(f);
    ldisp(e.block);
  }
  dos_close(e.handle);
  e = FileEntry{};
}

void return_buffered_input(FileNumber f) {
  FileEntry& e = file_table[f];
  if (!(e.mode & mode_buffered) || !(e.mode & mode_readable) || e.count == 0) return;
  dos_seek(e.handle, -static_cast<std::int64_t>(e.count), 1);
  e.position = e.data;
  e.count = 0;
}

void read_a_buffer(FileNumber f) {
  FileEntry& e = file_table[f];
  std::size_t got = dos_read(e.handle, e.data, data_size);
  e.position = e.data;
  e.count = static_cast<std::uint16_t>(got);
}

void fungetc(char ch, FileNumber f) {
  if (f >= file_table_size || (file_table[f].mode & (mode_readable | mode_writable)) != mode_readable) {
    io_status = dos_error::access_denied;
    return;
  }
  FileEntry& e = file_table[f];
  if (!(e.mode & mode_buffered) && !give_buffer_block(f)) {
    io_status = dos_error::not_enough_memory;
    return;
  }
  if (e.position > e.block) {
    *--e.position = static_cast<unsigned char>(ch);
    ++e.count;
    e.mode &= static_cast<std::uint8_t>(~mode_end_of_data);
  }
  io_status = 0;
}

}  // namespace litseek
