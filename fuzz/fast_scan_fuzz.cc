// Fuzz target: the whole-buffer search against the line-by-line scan.
//
// Input: a 3-byte header, the pattern, then the data.
//   byte 0  option bits: 1 i, 2 w, 4 ^, 8 $, 16 l (line numbers), 32 o
//           (offsets), 64 c (count), 128 v (with c; alone it is the
//           line-by-line scan only); with c and none of v, bit 64 of byte 1
//           makes it n (names only) instead
//   byte 1  the pattern's length, value % 8 (0 is taken as 1; the empty
//           pattern never takes the whole-buffer search)
//   byte 2  the data's shape, so that short inputs make long stretches
//           without a CR LF, where the 1024-byte cuts decide: bit 1, a
//           byte 0xFF and the byte k after it stand for 16 * k bytes 'c'
//           (long lines, runs up to a cut); bit 2, every CR LF becomes LF
//           (LF text); bit 4, the data repeated to 140 KiB at least (past
//           one read-ahead window); bit 8, the block tallied with its grid
// Property: for the same data, both scans write the same bytes to standard
// output, count the same lines and leave the file's DOS position at the
// same place, with the vector code and with the scalar code. And the tally
// of a block cut from the data (at the offset byte 1 gives, divided by 8)
// counts and lists the lines the line-by-line scan selects among the lines
// it covers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_tally.h"
#include "core/driver.h"
#include "core/fast_scan.h"
#include "core/file_scan.h"
#include "core/line_matcher.h"
#include "core/match_report.h"
#include "core/options.h"
#include "io/line_reader.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "base/crlf.h"

namespace litseek {
namespace {

std::string written;
ssize_t recording_write(int, const void* buf, std::size_t n) {
  written.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

struct Outcome {
  std::string output;
  std::uint64_t count;
  std::uint64_t position;
};

Outcome scan_once(const BoundedString& path, const BoundedString& name, bool fast) {
  fast_scan_enabled = fast;
  written.clear();
  match_count = 0;
  FileNumber f = fopen(path, "r");
  if (io_status != 0) std::abort();
  scan_file(f, name);
  std::uint64_t position = dos_seek(file_table[f].handle, 0, 1);
  fclose(f);
  fflush(std_out);
  return {written, match_count, position};
}

const char* temp_path(const char* kind) {
  char name[64];
  std::snprintf(name, sizeof name, "/dev/shm/litseek-fast-fuzz-%s-XXXXXX", kind);
  int fd = ::mkstemp(name);
  if (fd < 0) {
    std::snprintf(name, sizeof name, "/tmp/litseek-fast-fuzz-%s-XXXXXX", kind);
    fd = ::mkstemp(name);
  }
  if (fd < 0) std::abort();
  ::close(fd);
  return ::strdup(name);
}

void write_whole(const char* path, const char* data, std::size_t n) {
  int fd = ::open(path, O_WRONLY | O_TRUNC);
  if (fd < 0 || ::write(fd, data, n) != static_cast<ssize_t>(n)) std::abort();
  ::close(fd);
}

const char* data_path() {
  static std::string path = [] {
    char name[] = "/dev/shm/litseek-fast-fuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
      std::snprintf(name, sizeof name, "/tmp/litseek-fast-fuzz-XXXXXX");
      fd = ::mkstemp(name);
    }
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path.c_str();
}

}  // namespace
}  // namespace litseek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace litseek;
  if (size < 3) return 0;
  const std::uint8_t options = bytes[0];
  std::size_t m = bytes[1] % 8;
  if (m == 0) m = 1;
  if (size < 3 + m) return 0;
  const std::uint8_t shape = bytes[2];
  const char* pattern_bytes = reinterpret_cast<const char*>(bytes + 3);
  std::string shaped(pattern_bytes + m, size - 3 - m);
  if (shape & 1) {
    std::string runs;
    for (std::size_t i = 0; i < shaped.size(); ++i) {
      if (shaped[i] == '\xff' && i + 1 < shaped.size()) {
        runs.append(16 * static_cast<unsigned char>(shaped[++i]), 'c');
      } else {
        runs += shaped[i];
      }
    }
    shaped = std::move(runs);
  }
  if (shape & 2) {
    std::string lf;
    for (std::size_t i = 0; i < shaped.size(); ++i)
      if (!(shaped[i] == '\r' && i + 1 < shaped.size() && shaped[i + 1] == '\n')) lf += shaped[i];
    shaped = std::move(lf);
  }
  if ((shape & 4) && !shaped.empty()) {
    const std::string once = shaped;
    while (shaped.size() < 140 * 1024) shaped += once;
  }
  const char* data = shaped.data();
  const std::size_t data_size = shaped.size();

  int fd = ::open(data_path(), O_WRONLY | O_TRUNC);
  if (fd < 0 || ::write(fd, data, data_size) != static_cast<ssize_t>(data_size)) std::abort();
  ::close(fd);

  reset_program_state();
  dos_write_behind_enabled = false;  // every DOS write seen as it is made
  host_use_posix();
  finitpio();
  host.write = recording_write;
  make_buffered(std_out);
  LineBuffer = static_cast<char*>(lnew(line_buffer_size));
  std::string letters;
  for (int bit = 0; bit < 7; ++bit)
    if (options & (1 << bit)) letters += "iw^$loc"[bit];
  if (options & 128) letters += 'v';
  if ((options & 64) && !(options & 128) && (bytes[1] & 64)) letters += 'n';
  const PreparedSearch& search = set_search(letters, std::string_view(pattern_bytes, m));

  BoundedString path, name;
  bounded_assign(path, data_path());
  bounded_assign(name, "f");
  for (bool vectors : {true, false}) {
    fast_scan_use_vectors = vectors;
    prepare_search();
    Outcome reference = scan_once(path, name, false);
    Outcome fast = scan_once(path, name, true);
    if (fast.output != reference.output || fast.count != reference.count ||
        fast.position != reference.position) {
      std::fprintf(stderr,
                   "fast scan fuzz: the scans differ (vectors %d): count %llu vs %llu, "
                   "position %llu vs %llu, output %zu vs %zu bytes\n",
                   vectors, static_cast<unsigned long long>(fast.count),
                   static_cast<unsigned long long>(reference.count),
                   static_cast<unsigned long long>(fast.position),
                   static_cast<unsigned long long>(reference.position), fast.output.size(),
                   reference.output.size());
      std::abort();
    }
  }
  fast_scan_use_vectors = true;
  prepare_search();

  if (block_tally_applies(search)) {
    static const char* const region_path = temp_path("region");
    const std::size_t cut = std::min<std::size_t>(data_size, bytes[1] >> 3);
    BlockTally t;
    std::vector<TalliedLine> list(tallied_lines_most);
    // With the block's grid (where the pieces of its first line are cut),
    // as bit 8 of byte 2 asks, or without.
    BlockGrid grid;
    if (shape & 8) {
      grid.known = true;
      grid.origin = static_cast<std::int64_t>(
                        after_last_crlf(reinterpret_cast<const unsigned char*>(data), 0, cut)) -
                    static_cast<std::int64_t>(cut);
      grid.after_cr = cut > 0 && data[cut - 1] == '\r';
    }
    const auto* block = reinterpret_cast<const unsigned char*>(data + cut);
    tally_block(&search, block, data_size - cut, after_last_crlf(block, 0, data_size - cut), grid,
                &t, list.data());
    if (t.ok) {
      write_whole(region_path, data + cut + t.from, t.to - t.from);
      BoundedString region;
      bounded_assign(region, region_path);
      Outcome reference = scan_once(region, name, false);
      // Names only lists none, and its scan stops at the first selected
      // line: whether there is one is what the two must agree on.
      const SearchOptions& o = search.options;
      const bool names = o.names_only && !o.count_only;
      const bool listing = !o.count_only && !o.names_only;
      const bool same = names ? (t.selected > 0) == (reference.count > 0) : t.selected == reference.count;
      if (!same || t.listed != (listing ? t.selected : 0)) {
        std::fprintf(stderr, "fast scan fuzz: a block's tally selects %llu lines (%u listed), "
                             "the scan %llu\n",
                     static_cast<unsigned long long>(t.selected), t.listed,
                     static_cast<unsigned long long>(reference.count));
        std::abort();
      }
    }
  }
  fast_scan_enabled = true;
  host_use_posix();
  return 0;
}
