#pragma once
#include <cstdint>
#include <string_view>

#include "io/file_table.h"
#include "base/bounded_string.h"

namespace litseek {

// Opens name for reading ("r" is the one mode). The file number and
// io_status 0; or 26 with io_status the DOS error code (8 when no buffer
// block could be had), and no entry changed. A handle above 25 takes the
// wild-descriptor stop and does not return.
FileNumber fopen(const BoundedString& name, std::string_view mode);

// Reads the next line into buffer (at least limit bytes, 1..32767): its
// length, 0..limit, with the terminator consumed and not stored; -1 at the
// end of the data, and at once, without a system call, ever after.
std::int16_t fgetline(FileNumber f, char* buffer, std::int16_t limit);

// The offset in its file of the next byte the reader will hand out.
std::uint64_t filepos(FileNumber f);

// Closes f (flushing a buffered writable entry first) and frees its entry.
// io_status 6 for a number above 25.
void fclose(FileNumber f);

// True when the last fgetline that returned a line consumed its CR LF, so
// the next byte is the first of a new line (not the rest of a cut piece).
extern bool fgetline_ended_line;

// Gives back to DOS the bytes a buffered entry has read ahead and not handed
// out: afterwards the entry's buffer is empty and the DOS position of its
// handle is filepos(f), so a search may read the handle's bytes directly.
void return_buffered_input(FileNumber f);

// Refills the data buffer of a buffered entry with one DOS read of 512.
void read_a_buffer(FileNumber f);

// Pushes ch back so the next read gives it first (io_status 5 when f is not
// open for reading only; 8 when no block could be had).
void fungetc(char ch, FileNumber f);

}  // namespace litseek
