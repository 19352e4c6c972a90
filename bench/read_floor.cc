// read_floor: the floor of the benchmark's single-file rows. Reads FILE in
// 128 KiB reads, the size litseek searches at a time, and scans each one
// with memchr for a byte the corpus never holds (Ctrl-Z: bench/make_data.cc
// drops every control byte but TAB), so that the time is that of getting the
// bytes out of the page cache and looking at each of them once, on one
// thread, with no line handling at all. A standalone tool (standard library
// and POSIX only); bench/run.sh compiles it and times it beside litseek.
//
//   read_floor FILE   prints "bytes N found M": bytes read, Ctrl-Z bytes seen
//
// The script checks the line against the corpus's stamp before any timing,
// so a floor that read less than the whole file would stop the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kChunk = 128 * 1024;
constexpr unsigned char kAbsent = 0x1a;
alignas(4096) unsigned char buffer[kChunk];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_floor FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "read_floor: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  unsigned long long bytes = 0;
  unsigned long long found = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "read_floor: %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
    if (got == 0) break;
    bytes += static_cast<unsigned long long>(got);
    const unsigned char* p = buffer;
    const unsigned char* const end = buffer + got;
    while (p < end) {
      const void* hit = std::memchr(p, kAbsent, static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      ++found;
      p = static_cast<const unsigned char*>(hit) + 1;
    }
  }
  close(fd);
  std::printf("bytes %llu found %llu\n", bytes, found);
  return 0;
}
