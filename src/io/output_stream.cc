// The writing side: counted strings, bytes and numbers to a file number,
// buffered in blocks of 512 or written at once.
#include "io/output_stream.h"

#include <cstring>

#include "io/line_reader.h"
#include "dos/arena.h"
#include "dos/dos.h"

namespace litseek {

namespace {

constexpr BoundedString line_end = {2, {'\r', '\n'}};

// One DOS write; a short count with no error is a full disk (21).
void dos_put(std::uint8_t handle, const void* memory, std::size_t n) {
  std::size_t written = dos_write(handle, memory, n);
  if (io_status == 0 && written < n) io_status = 21;
}

}  // namespace

void fwrite(std::uint16_t count, const void* memory, FileNumber f) {
  io_status = 0;
  if (f >= file_table_size || file_table[f].mode == 0) {
    io_status = dos_error::invalid_handle;
    return;
  }
  FileEntry& e = file_table[f];
  if (!(e.mode & mode_buffered)) {
    dos_put(e.handle, memory, count);
    return;
  }
  const auto* from = static_cast<const unsigned char*>(memory);
  std::size_t n = count;
  std::size_t free_space = e.count;
  if (n < free_space) {
    std::memcpy(e.position, from, n);
    e.position += n;
    e.count = static_cast<std::uint16_t>(free_space - n);
    return;
  }
  if (free_space < data_size) {
    // Complete the pending block and send it.
    std::memcpy(e.position, from, free_space);
    from += free_space;
    n -= free_space;
    dos_put(e.handle, e.data, data_size);
    e.position = e.data;
    e.count = data_size;
  }
  if (n >= data_size) {
    // Whole blocks go out in one write, straight from the caller's memory.
    std::size_t whole = n & ~(data_size - 1);
    dos_put(e.handle, from, whole);
    from += whole;
    n -= whole;
  }
  std::memcpy(e.position, from, n);
  e.position += n;
  e.count = static_cast<std::uint16_t>(data_size - n);
}

void fwrite_pieces(const WritePiece* pieces, std::size_t n, FileNumber f) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += pieces[i].count;
  if (f < file_table_size && (file_table[f].mode & mode_buffered) && total < file_table[f].count) {
    FileEntry& e = file_table[f];
    io_status = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A report line's one- and two-byte parts (the brackets, the blank,
      // the CR LF) stored as they are, not through a call of memcpy each.
      const auto* from = static_cast<const unsigned char*>(pieces[i].memory);
      const std::uint16_t count = pieces[i].count;
      if (count == 1) {
        e.position[0] = from[0];
      } else if (count == 2) {
        e.position[0] = from[0];
        e.position[1] = from[1];
      } else {
        std::memcpy(e.position, from, count);
      }
      e.position += count;
    }
    e.count = static_cast<std::uint16_t>(e.count - total);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) fwrite(pieces[i].count, pieces[i].memory, f);
}

void fputs(const BoundedString& s, FileNumber f) { fwrite(s.length, s.chars, f); }
void puts(const BoundedString& s) { fputs(s, std_out); }

void putc(std::uint16_t ch) {
  unsigned char byte = static_cast<unsigned char>(ch & 0xFF);
  fwrite(1, &byte, std_out);
}

void fnewline(FileNumber f) { fputs(line_end, f); }
void newline() { fnewline(std_out); }

void fputtext(const char* text, std::size_t n, std::int16_t width, FileNumber f) {
  // The field goes out in one write when it fits the scratch area; a wider
  // field (never asked for by the program) is padded in pieces.
  char field[128];
  std::size_t pad = width > 0 && static_cast<std::size_t>(width) > n
                        ? static_cast<std::size_t>(width) - n : 0;
  if (pad + n <= sizeof field) {
    std::memset(field, ' ', pad);
    std::memcpy(field + pad, text, n);
    fwrite(static_cast<std::uint16_t>(pad + n), field, f);
    return;
  }
  std::memset(field, ' ', sizeof field);
  while (pad > 0) {
    std::size_t piece = pad < sizeof field ? pad : sizeof field;
    fwrite(static_cast<std::uint16_t>(piece), field, f);
    pad -= piece;
  }
  fwrite(static_cast<std::uint16_t>(n), text, f);
}

std::size_t format_digits(std::uint64_t value, std::uint16_t radix, char (&scratch)[64]) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (radix < 2) radix = 2;
  if (radix > 16) radix = 16;
  std::size_t at = sizeof scratch;
  // Decimal and hexadecimal, the program's two radixes, with a constant
  // divisor: a division by a variable radix took a tenth of the time of a
  // run that printed 268,000 line numbers.
  if (radix == 10) {
    // Two digits a division: a line number has seven or eight.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 100) {
      const std::size_t two = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      scratch[--at] = pairs[two + 1];
      scratch[--at] = pairs[two];
    }
    if (value >= 10) {
      scratch[--at] = pairs[value * 2 + 1];
      scratch[--at] = pairs[value * 2];
    } else {
      scratch[--at] = digits[value];
    }
  } else if (radix == 16) {
    do {
      scratch[--at] = digits[value & 15];
      value >>= 4;
    } while (value != 0);
  } else {
    do {
      scratch[--at] = digits[value % radix];
      value /= radix;
    } while (value != 0);
  }
  return sizeof scratch - at;
}

void fprintllr(std::uint16_t radix, std::int16_t width, std::uint64_t value, FileNumber f) {
  // 64 places: radix 2 of the largest 64-bit value.
  char scratch[64];
  const std::size_t n = format_digits(value, radix, scratch);
  fputtext(scratch + sizeof scratch - n, n, width, f);
}

void printllr(std::uint16_t radix, std::int16_t width, std::uint64_t value) {
  fprintllr(radix, width, value, std_out);
}

void fprintu(std::uint64_t value, FileNumber f) { fprintllr(10, 0, value, f); }
void printu(std::uint64_t value) { fprintu(value, std_out); }

void fflush(FileNumber f) {
  io_status = 0;
  if (f >= file_table_size) return;
  FileEntry& e = file_table[f];
  if ((e.mode & (mode_buffered | mode_writable)) != (mode_buffered | mode_writable)) return;
  if (e.count >= data_size) return;
  dos_put(e.handle, e.data, data_size - e.count);
  e.position = e.data;
  e.count = data_size;
}

void make_buffered(FileNumber f) {
  io_status = 0;
  if (f >= file_table_size || file_table[f].mode == 0) {
    io_status = dos_error::invalid_handle;
    return;
  }
  FileEntry& e = file_table[f];
  if ((e.mode & (mode_readable | mode_writable)) == (mode_readable | mode_writable)) {
    io_status = dos_error::access_denied;
    return;
  }
  if (e.mode & mode_buffered) return;
  // None to be had: the entry stays unbuffered.
  if (give_buffer_block(f)) dos_collect_writes(e.handle, true);
}

void make_unbuffered(FileNumber f) {
  io_status = 0;
  if (f >= file_table_size) return;
  FileEntry& e = file_table[f];
  if (!(e.mode & mode_buffered)) return;
  if (e.mode & mode_writable) fflush(f);
  dos_collect_writes(e.handle, false);
  e.mode &= static_cast<std::uint8_t>(~mode_buffered);
  ldisp(e.block);
  e.block = e.data = e.position = nullptr;
  e.count = 0;
}

void fclose_all() {
  for (FileNumber f = 0; f < file_table_size; ++f)
    if (f != std_err && file_table[f].mode != 0) fclose(f);
  if (file_table[std_err].mode != 0) fclose(std_err);
}

}  // namespace litseek
