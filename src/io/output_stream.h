#pragma once
#include <cstddef>
#include <cstdint>

#include "io/file_table.h"
#include "dos/dos.h"
#include "base/bounded_string.h"

namespace litseek {

// Every writing operation ends in fwrite. A failed or short DOS write is
// silent: the bytes are lost, io_status is set (the DOS code, or 21 for a
// short count), and the run goes on.

// Writes count bytes from memory to f. A buffered entry hands DOS only whole
// 512-byte blocks: a write that spans blocks completes the data buffer, sends
// it, then sends the further whole blocks straight from memory in one write.
void fwrite(std::uint16_t count, const void* memory, FileNumber f);
// Writes the pieces in order, exactly as one fwrite after another would: the
// same bytes and the same DOS writes. (Where they all fit the pending block
// they are copied there at once.)
struct WritePiece {
  const void* memory;
  std::uint16_t count;
};
void fwrite_pieces(const WritePiece* pieces, std::size_t n, FileNumber f);
// Room for n bytes in f's pending block, where f is buffered and they fit
// it without filling it (where fwrite would copy them into it): the place
// to put them, handed over with fwrite_placed. nullptr otherwise, and the
// caller writes them with fwrite. Inline, as fwrite_placed: two calls a
// report line cost more than their few instructions.
inline unsigned char* fwrite_room(std::size_t n, FileNumber f) {
  if (f >= file_table_size || !(file_table[f].mode & mode_buffered) || n >= file_table[f].count)
    return nullptr;
  return file_table[f].position;
}
// The n bytes put at fwrite_room's place, written as fwrite would write them.
inline void fwrite_placed(std::size_t n, FileNumber f) {
  FileEntry& e = file_table[f];
  io_status = 0;
  e.position += n;
  e.count = static_cast<std::uint16_t>(e.count - n);
}
void fputs(const BoundedString& s, FileNumber f);  // every character, NULs too
void puts(const BoundedString& s);                 // fputs on standard output
void putc(std::uint16_t ch);                       // its low byte, to standard output
void fnewline(FileNumber f);                       // CR LF
void newline();
// Unsigned decimal, no sign, no padding.
void fprintu(std::uint64_t value, FileNumber f);
void printu(std::uint64_t value);
// The digits of value in radix 2..16 ("0123456789ABCDEF"), no padding, at
// the end of scratch (64 places: radix 2 of the largest value): their count.
std::size_t format_digits(std::uint64_t value, std::uint16_t radix, char (&scratch)[64]);
// Digits in radix 2..16 ("0123456789ABCDEF"), spaces in front when width
// exceeds the digits; one field write.
void fprintllr(std::uint16_t radix, std::int16_t width, std::uint64_t value, FileNumber f);
void printllr(std::uint16_t radix, std::int16_t width, std::uint64_t value);
// Writes n bytes of text in a field of width, spaces in front.
void fputtext(const char* text, std::size_t n, std::int16_t width, FileNumber f);

void fflush(FileNumber f);
void make_buffered(FileNumber f);    // io_status 5 for a read-write entry
void make_unbuffered(FileNumber f);  // flushes first
void fclose_all();                   // 0..25 in order, file number 2 last

}  // namespace litseek
