// Read-ahead by worker threads: a large file reads back byte for byte
// through the gate, with reads, views, seeks and a close at any point; a
// file cut or grown since its open reads as ordinary reads would have read
// it; a failed read of the workers is the read's failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "testutil.h"

namespace litseek {
namespace {

class BlockRing : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    workers_force(3);  // whatever the machine has
    std::mt19937 rng(99);
    content_.resize(ring_threshold + 12345);
    for (char& c : content_) c = static_cast<char>('a' + rng() % 26);
    path_ = dir_.write("big", content_);
  }
  std::uint16_t open_big() {
    std::uint16_t h = dos_open(test::bs(path_), 0);
    EXPECT_EQ(io_status, 0);
    return h;
  }
  // Everything from the handle's position on, through DOS reads of n.
  static std::string read_all(std::uint16_t h, std::size_t n) {
    std::string out, chunk(n, '\0');
    for (;;) {
      std::size_t got = dos_read(h, chunk.data(), n);
      if (got == 0) return out;
      out.append(chunk.data(), got);
    }
  }
  void failed_read_fails_the_read(bool only_workers);
  test::TempDir dir_;
  std::string content_;
  std::string path_;
};

TEST_F(BlockRing, LargeFileReadsBackExactly) {
  for (std::size_t n : {std::size_t{512}, std::size_t{100000}, std::size_t{3 << 20}}) {
    std::uint16_t h = open_big();
    EXPECT_EQ(read_all(h, n), content_) << "reads of " << n;
    EXPECT_EQ(dos_seek(h, 0, 1), content_.size());
    dos_close(h);
  }
}

TEST_F(BlockRing, ViewsSeeksAndAnEarlyCloseKeepPositionsExact) {
  std::uint16_t h = open_big();
  const unsigned char* data = nullptr;
  std::uint64_t at = 0;
  // Views and consumes over a few blocks, then a seek back and one ahead.
  for (int i = 0; i < 5; ++i) {
    std::size_t n = dos_read_view(h, &data);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(n, 64)),
              content_.substr(at, std::min<std::size_t>(n, 64)));
    dos_consume(h, n);
    at += n;
    EXPECT_EQ(dos_seek(h, 0, 1), at);
  }
  EXPECT_EQ(dos_seek(h, 1000, 0), 1000u);
  EXPECT_EQ(read_all(h, 4096), content_.substr(1000));
  EXPECT_EQ(dos_seek(h, -7, 2), content_.size() - 7);
  EXPECT_EQ(read_all(h, 512), content_.substr(content_.size() - 7));
  dos_close(h);
  // Closed in the middle of a read-ahead: the next file gets the ring.
  h = open_big();
  char buf[512];
  ASSERT_EQ(dos_read(h, buf, sizeof buf), sizeof buf);
  dos_close(h);
  h = open_big();
  EXPECT_EQ(read_all(h, 65536), content_);
  dos_close(h);
}

TEST_F(BlockRing, FileCutSinceItsOpenEndsWhereItWasCut) {
  std::uint16_t h = open_big();
  ASSERT_EQ(::truncate(path_.c_str(), 5 * 1024 * 1024 + 5), 0);
  EXPECT_EQ(read_all(h, 65536), content_.substr(0, 5 * 1024 * 1024 + 5));
  dos_close(h);
}

TEST_F(BlockRing, FileGrownSinceItsOpenReadsOnAsOrdinaryReadsWould) {
  std::uint16_t h = open_big();
  const std::string more(200000, 'z');
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(fd);
  EXPECT_EQ(read_all(h, 65536), content_ + more);
  dos_close(h);
}

TEST_F(BlockRing, FailedReadOfTheWorkersFailsTheRead) {
  host.pread = [](int, void*, std::size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // Four workers read every block; with three, the program may read one
  // itself: either read's failure is the read's.
  for (unsigned workers : {4u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    failed_read_fails_the_read(workers == 4);
  }
}

void BlockRing::failed_read_fails_the_read(bool only_workers) {
  std::uint16_t h = open_big();
  // The program reads the first stretch itself; the workers take over
  // after it.
  std::string first(ring_after, '\0');
  ASSERT_EQ(dos_read(h, first.data(), first.size()), first.size());
  EXPECT_EQ(first, content_.substr(0, ring_after));
  char buf[512];
  EXPECT_EQ(dos_read(h, buf, sizeof buf), 0u);
  EXPECT_EQ(io_status, dos_error::read_fault);
  EXPECT_GE(worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load(), 1u);
  if (only_workers) {
    EXPECT_EQ(worker_counts.blocks_read_here.load(), 0u);
  }
  // The window is not left on the ring's block: a seek back over what was
  // read reads the file again (with the program's own reads: the stand-in
  // stays, for workers that may still be at blocks after the failed one).
  EXPECT_EQ(dos_seek(h, 100, 0), 100u);
  std::string again(1000, '\0');
  ASSERT_EQ(dos_read(h, again.data(), again.size()), again.size());
  EXPECT_EQ(again, content_.substr(100, 1000));
  dos_close(h);
}

}  // namespace
}  // namespace litseek
