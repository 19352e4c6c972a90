// Micro-benchmarks of fgetline: whole files read line by line into a
// 1024-byte buffer, as scan_file reads them. Figures are bytes of file per
// second; run with --benchmark_filter=Fgetline.
//
// FgetlineMemory serves the file from memory through the host table (the
// test seam), so the figure is the reader's own cost: the 512-byte refills
// from the read-ahead, the CR search and the copy. FgetlineFile reads a real
// file from the page cache, host reads included.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "core/driver.h"
#include "io/line_reader.h"
#include "base/bounded_string.h"
#include "dos/host.h"

namespace litseek {
namespace {

constexpr std::size_t file_size = 4 * 1024 * 1024;

// The shapes of data, by benchmark argument.
enum Shape { english = 0, lines_1024 = 1, lines_1500 = 2, lone_lf = 3 };

const char* shape_name(int shape) {
  switch (shape) {
    case english: return "english";           // 0..90-byte lines, CR LF
    case lines_1024: return "lines_1024";     // every line exactly one piece
    case lines_1500: return "lines_1500";     // every line a full piece and a rest
    default: return "lone_lf";                // LF without CR: no line ends
  }
}

std::string make_data(int shape) {
  static const char* const words[] = {"the ", "harbour ", "was ", "quiet ", "and ", "in ",
                                      "a ", "report ", "of ", "lines, ", "fog ", "lamps "};
  std::string data;
  std::size_t w = 0, line = 0;
  while (data.size() < file_size) {
    std::size_t length = shape == english ? (line * 37) % 91
                         : shape == lines_1024 ? 1024
                                               : 1500;
    std::string text;
    while (text.size() < length) text += words[w++ % std::size(words)];
    text.resize(length);
    data += text;
    data += shape == lone_lf ? "\n" : "\r\n";
    ++line;
  }
  return data;
}

// ---- A file in memory behind the host table. Calls on other descriptors
// go to the POSIX entries.
constexpr int memory_fd = 9;  // below 26: a DOS handle
HostCalls posix_calls;
std::string memory_data;
std::size_t memory_pos = 0;

int memory_open(const char*) {
  memory_pos = 0;
  return memory_fd;
}
ssize_t memory_read(int fd, void* buf, std::size_t n) {
  if (fd != memory_fd) return posix_calls.read(fd, buf, n);
  n = std::min(n, memory_data.size() - memory_pos);
  std::memcpy(buf, memory_data.data() + memory_pos, n);
  memory_pos += n;
  return static_cast<ssize_t>(n);
}
int memory_fstat(int fd, struct stat* st) {
  if (fd != memory_fd) return posix_calls.fstat(fd, st);
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_size = static_cast<off_t>(memory_data.size());
  return 0;
}
off_t memory_lseek(int fd, off_t offset, int whence) {
  if (fd != memory_fd) return posix_calls.lseek(fd, offset, whence);
  off_t base = whence == SEEK_SET ? 0
               : whence == SEEK_CUR ? static_cast<off_t>(memory_pos)
                                    : static_cast<off_t>(memory_data.size());
  memory_pos = static_cast<std::size_t>(base + offset);
  return base + offset;
}
int memory_close(int fd) { return fd == memory_fd ? 0 : posix_calls.close(fd); }
int memory_isatty(int fd) { return fd == memory_fd ? 0 : posix_calls.isatty(fd); }

void use_memory_file() {
  host_use_posix();
  posix_calls = host;
  host.open_read = memory_open;
  host.read = memory_read;
  host.fstat = memory_fstat;
  host.lseek = memory_lseek;
  host.close = memory_close;
  host.isatty = memory_isatty;
}

// Reads the file named name to its end once per iteration.
void read_all(benchmark::State& state, std::string_view name, std::size_t bytes) {
  BoundedString file_name;
  bounded_assign(file_name, name);
  char buffer[1024];
  std::int64_t lines = 0;
  for (auto _ : state) {
    FileNumber f = fopen(file_name, "r");
    if (f == no_file) {
      state.SkipWithError("the file did not open");
      break;
    }
    for (;;) {
      const std::int16_t n = fgetline(f, buffer, sizeof buffer);
      if (n < 0) break;
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();  // the line's bytes count as used
      ++lines;
    }
    fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.SetItemsProcessed(lines);
}

void BM_FgetlineMemory(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shape_name(shape));
  memory_data = make_data(shape);
  use_memory_file();
  reset_program_state();
  read_all(state, "memory", memory_data.size());
  host_use_posix();
  reset_program_state();
}
BENCHMARK(BM_FgetlineMemory)->DenseRange(english, lone_lf);

void BM_FgetlineFile(benchmark::State& state) {
  state.SetLabel(shape_name(english));
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/litseek-bench-lines." +
                     std::to_string(::getpid());
  std::string data = make_data(english);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  host_use_posix();
  reset_program_state();
  if (path.size() > bounded_capacity)
    state.SkipWithError("TMPDIR is too long for a 100-character name");
  else
    read_all(state, path, data.size());
  reset_program_state();
  ::unlink(path.c_str());
}
BENCHMARK(BM_FgetlineFile);

}  // namespace
}  // namespace litseek
