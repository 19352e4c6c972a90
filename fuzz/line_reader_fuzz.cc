// Fuzz target: the line reader, fgetline and filepos over a byte stream that
// the host seam serves.
//
// Input: a 6-byte header, then the data.
//   byte 0  bit 0 unbuffered entry (make_unbuffered after fopen)
//           bit 1 the handle is a pipe (not seekable) instead of a file
//           bit 2 each call takes a limit of its own (from a seeded choice)
//           bit 3 host reads fail with EIO from the offset in bytes 4..5 on
//           bit 4 filepos is asked only before some of the lines
//   bytes 1..2  the limit, 1 + value % 1100
//   byte 3      0: host reads give all that is asked; else each gives at
//               most a seeded 1..value bytes (short reads)
//   bytes 4..5  the offset of the read failure
// A failure from offset X on makes the data end at X for the reader.
//
// Properties:
// - fgetline writes only into its buffer, a heap block of exactly limit
//   bytes, and reads nothing outside the data (AddressSanitizer);
// - the result is -1 or 0..limit, and a line never ends in Ctrl-Z;
// - the positions from filepos before and after a line agree with the
//   bytes between them: data[before..before+n) is the line, and what
//   follows up to after is what the call consumed: nothing, CR LF, trimmed
//   Ctrl-Z bytes before either, or (unbuffered) a CR dropped at the end of
//   the data; each line starts where the previous one ended, and after the
//   -1 of an empty read the position is the end of the data, so every byte
//   is accounted for;
// - except for an unbuffered pipe, whose reads give what has arrived, the
//   results and positions equal those of a model of the reader written from
//   its rules (buffered: CR LF ends a line, a lone CR is a byte of it, a
//   piece cut at limit takes a directly following CR LF along; unbuffered:
//   one read of limit bytes, cut behind the first CR LF, a CR as the last
//   byte read decided by the next byte), including every row of the table
//   of filepos after a line;
// - after -1 every further call is -1, without a host read;
// - io_status is 0 after every call when no read fails;
// - fclose gives the buffer block back to the arena.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/driver.h"
#include "io/file_table.h"
#include "io/line_reader.h"
#include "io/output_stream.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"

#define LITSEEK_FUZZ_TARGET "line reader fuzz"
#include "fuzz_check.h"

namespace litseek {
namespace {

constexpr unsigned char cr = '\r';
constexpr unsigned char lf = '\n';
constexpr unsigned char ctrl_z = 0x1A;
constexpr int fake_fd = 5;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// The stream the host serves.
struct Script {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;  // the host's file offset
  bool pipe = false;
  bool failing = false;
  std::size_t fail_at = 0;
  unsigned chunk = 0;
  Rng rng{1};
  long reads = 0;
};
Script script;

int scripted_open(const char*) { return fake_fd; }

int scripted_fstat(int fd, struct stat* st) {
  if (fd != fake_fd) {
    errno = EBADF;
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = script.pipe ? (S_IFIFO | 0600) : (S_IFREG | 0644);
  st->st_size = script.pipe ? 0 : static_cast<off_t>(script.size);
  return 0;
}

ssize_t scripted_read(int fd, void* buffer, std::size_t n) {
  ++script.reads;
  if (fd != fake_fd) {
    errno = EBADF;
    return -1;
  }
  if (script.failing && script.offset >= script.fail_at) {
    errno = EIO;
    return -1;
  }
  std::size_t end = script.size;
  if (script.failing && script.fail_at < end) end = script.fail_at;
  std::size_t k = script.offset < end ? end - script.offset : 0;
  if (k > n) k = n;
  if (script.chunk != 0 && k > 0) {
    std::size_t most = 1 + script.rng.next() % script.chunk;
    if (k > most) k = most;
  }
  std::memcpy(buffer, script.data + script.offset, k);
  script.offset += k;
  return static_cast<ssize_t>(k);
}

off_t scripted_lseek(int fd, off_t offset, int whence) {
  if (fd != fake_fd) {
    errno = EBADF;
    return -1;
  }
  if (script.pipe) {
    errno = ESPIPE;
    return -1;
  }
  off_t base = whence == SEEK_SET ? 0
               : whence == SEEK_CUR ? static_cast<off_t>(script.offset)
                                    : static_cast<off_t>(script.size);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  script.offset = static_cast<std::size_t>(base + offset);
  return static_cast<off_t>(script.offset);
}

int scripted_close(int fd) {
  if (fd != fake_fd) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int scripted_isatty(int) { return 0; }

// The reader's rules over data[0..size), one call at a time.
struct Model {
  const unsigned char* d;
  std::size_t size;
  bool buffered;
  std::size_t pos = 0;
  bool ended = false;

  // The next result; pos moves past what the call consumes.
  int next(int limit) {
    if (ended) return -1;
    const std::size_t s = pos;
    std::size_t raw = 0;  // bytes stored, data[s..s+raw)
    if (buffered) {
      std::size_t at = s;
      for (;;) {
        if (at == size) {
          if (raw == 0) {
            ended = true;
            pos = at;
            return -1;
          }
          break;
        }
        if (d[at] == cr) {
          if (at + 1 < size && d[at + 1] == lf) {
            at += 2;
            break;
          }
          if (raw < static_cast<std::size_t>(limit)) {
            ++raw;
            ++at;
            continue;
          }
          break;  // room used up: the CR comes first next time
        }
        if (raw == static_cast<std::size_t>(limit)) break;
        ++raw;
        ++at;
      }
      pos = at;
    } else {
      std::size_t n = size - s < static_cast<std::size_t>(limit) ? size - s
                                                                 : static_cast<std::size_t>(limit);
      if (n == 0) {
        ended = true;
        return -1;
      }
      raw = n;
      pos = s + n;
      for (std::size_t p = 0; p < n; ++p) {
        if (d[s + p] != cr) continue;
        if (p + 1 < n) {
          if (d[s + p + 1] == lf) {
            raw = p;
            pos = s + p + 2;
            break;
          }
          continue;
        }
        // The CR is the last byte read.
        if (s + n == size) {
          raw = p;
          pos = s + n;
        } else if (d[s + n] == lf) {
          raw = p;
          pos = s + n + 1;
        }
        break;
      }
    }
    std::size_t kept = raw;
    while (kept > 0 && d[s + kept - 1] == ctrl_z) --kept;
    if (raw > 0 && kept == 0) {
      ended = true;
      return -1;
    }
    return static_cast<int>(kept);
  }
};

// What a call may consume behind its line: Ctrl-Z bytes, then CR LF, or
// (unbuffered) a CR that is the last byte of the data, or nothing.
bool consumed_tail_ok(std::string_view rest, bool buffered, bool at_end) {
  std::size_t z = 0;
  while (z < rest.size() && static_cast<unsigned char>(rest[z]) == ctrl_z) ++z;
  std::string_view t = rest.substr(z);
  if (t.empty() || t == "\r\n") return true;
  return !buffered && t == "\r" && at_end;
}

int limit_from(std::uint16_t value) { return 1 + value % 1100; }

int pick_limit(Rng& rng, int base) {
  static constexpr int choices[] = {1, 2, 3, 511, 512, 513, 1022, 1023, 1024, 1025, 1100};
  std::uint64_t r = rng.next() % 16;
  if (r < sizeof choices / sizeof choices[0]) return choices[r];
  if (r < 14) return base;
  return 1 + static_cast<int>(rng.next() % 1100);
}

}  // namespace
}  // namespace litseek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  using namespace litseek;
  constexpr std::size_t header = 6;
  if (size < header) return 0;
  const std::uint8_t flags = input[0];
  const bool unbuffered = flags & 1;
  const bool pipe = flags & 2;
  const bool varying = flags & 4;
  const bool failing = flags & 8;
  const bool sparse_filepos = flags & 16;
  const int base_limit = limit_from(static_cast<std::uint16_t>(input[1] | input[2] << 8));
  const unsigned chunk = input[3];
  const std::size_t fail_at = static_cast<std::size_t>(input[4] | input[5] << 8);

  const unsigned char* data = input + header;
  const std::size_t length = size - header;
  const std::size_t end = failing && fail_at < length ? fail_at : length;
  const bool exact = !(unbuffered && pipe);

  reset_program_state();
  host_use_posix();
  script = Script{};
  script.data = data;
  script.size = length;
  script.pipe = pipe;
  script.failing = failing;
  script.fail_at = fail_at;
  script.chunk = chunk;
  script.rng = Rng{0x2545F4914F6CDD1Dull ^ (static_cast<std::uint64_t>(chunk) << 32 | size)};
  host.open_read = scripted_open;
  host.fstat = scripted_fstat;
  host.read = scripted_read;
  host.lseek = scripted_lseek;
  host.close = scripted_close;
  host.isatty = scripted_isatty;

  const std::size_t arena_before = arena_in_use();
  BoundedString name;
  bounded_assign(name, "scripted.txt");
  FileNumber f = fopen(name, "r");
  REQUIRE(io_status == 0 && f == fake_fd, io_status, f);
  if (unbuffered) make_unbuffered(f);
  REQUIRE(((file_table[f].mode & mode_buffered) != 0) == !unbuffered, file_table[f].mode);

  Model model{data, end, !unbuffered};
  Rng rng{0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(base_limit) << 20) ^ flags};
  std::size_t at = 0;  // where the next line starts: the previous after
  std::size_t calls = 0;
  for (;;) {
    REQUIRE(++calls <= end + 3, static_cast<long>(calls), static_cast<long>(end));
    const int limit = varying ? pick_limit(rng, base_limit) : base_limit;
    const bool ask = !sparse_filepos || (rng.next() & 1) || !exact;
    if (ask) {
      std::uint64_t before = filepos(f);
      REQUIRE(before == at, static_cast<long>(before), static_cast<long>(at));
    }
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(limit)]);
    const std::int16_t n = fgetline(f, buffer.get(), static_cast<std::int16_t>(limit));
    if (!failing) REQUIRE(io_status == 0, io_status);
    REQUIRE(n >= -1 && n <= limit, n, limit);
    if (exact) {
      const std::size_t s = model.pos;
      const int want = model.next(limit);
      REQUIRE(n == want, n, want);
      REQUIRE(s == at);
      if (n < 0) {
        std::uint64_t after = filepos(f);
        REQUIRE(after == model.pos, static_cast<long>(after), static_cast<long>(model.pos));
      }
    }
    const std::uint64_t after = (ask || n < 0 || rng.next() % 4 == 0) ? filepos(f) : model.pos;
    REQUIRE(after >= at && after <= end, static_cast<long>(after), static_cast<long>(end));
    if (exact) REQUIRE(after == model.pos, static_cast<long>(after), static_cast<long>(model.pos));
    if (n < 0) {
      // An empty read ends the data at its end; a line of Ctrl-Z bytes
      // alone ends it where it stands.
      std::string_view rest(reinterpret_cast<const char*>(data) + at, after - at);
      if (after != end)
        REQUIRE(!rest.empty() && static_cast<unsigned char>(rest[0]) == ctrl_z &&
                    consumed_tail_ok(rest, !unbuffered, after == end),
                static_cast<long>(at), static_cast<long>(after));
      else
        REQUIRE(rest.empty() || consumed_tail_ok(rest, !unbuffered, true),
                static_cast<long>(at));
      break;
    }
    REQUIRE(at + static_cast<std::size_t>(n) <= after, static_cast<long>(at), n);
    REQUIRE(std::memcmp(buffer.get(), data + at, static_cast<std::size_t>(n)) == 0,
            static_cast<long>(at), n);
    if (n > 0) REQUIRE(static_cast<unsigned char>(buffer[n - 1]) != ctrl_z, n);
    std::string_view rest(reinterpret_cast<const char*>(data) + at + n, after - at - n);
    REQUIRE(consumed_tail_ok(rest, !unbuffered, after == end), static_cast<long>(at), n);
    // A line with nothing consumed behind it either filled its limit or
    // met the end of what a read gave.
    if (rest.empty() && exact && after != end) REQUIRE(n == limit, n, limit);
    at = after;
  }

  const long reads = script.reads;
  for (int again = 0; again < 2; ++again) {
    char one[1];
    REQUIRE(fgetline(f, one, 1) == -1);
  }
  REQUIRE(script.reads == reads, script.reads, reads);

  fclose(f);
  REQUIRE(io_status == 0, io_status);
  REQUIRE(arena_in_use() == arena_before, static_cast<long>(arena_in_use()),
          static_cast<long>(arena_before));
  host_use_posix();
  return 0;
}
