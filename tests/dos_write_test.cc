// The gate's write-behind: which handles collect their blocks, and every
// moment the collected bytes must go out before.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::write_log;

class WriteBehind : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    dos_write_behind_enabled = true;
    ASSERT_EQ(::pipe(pipe_), 0);
    test::record_writes();
  }
  void a_wait_on_the_workers_finds_them_sent();
  void TearDown() override {
    reset_write_state();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    LitseekTest::TearDown();
  }
  // A block of 512 bytes of c, written to h through DOS.
  static void put_block(std::uint16_t h, char c) {
    const std::string block(512, c);
    ASSERT_EQ(dos_write(h, block.data(), block.size()), 512u);
  }
  std::uint16_t out() const { return static_cast<std::uint16_t>(pipe_[1]); }
  int pipe_[2];
};

TEST_F(WriteBehind, PipeBlocksAreCollectedIntoOneHostWrite) {
  dos_collect_writes(out(), true);
  for (int i = 0; i < 3; ++i) put_block(out(), 'a');
  EXPECT_EQ(write_log.calls, 0);
  dos_close(static_cast<std::uint16_t>(::dup(pipe_[1])));  // another handle's close
  EXPECT_EQ(write_log.calls, 0);
  flush_collected_writes();
  ASSERT_EQ(write_log.calls, 1);
  EXPECT_EQ(write_log.chunks[0], std::string(1536, 'a'));
  EXPECT_EQ(write_log.fds[0], pipe_[1]);
}

TEST_F(WriteBehind, SixtyFourKiBGoOutAtOnce) {
  dos_collect_writes(out(), true);
  for (int i = 0; i < 128; ++i) put_block(out(), 'b');
  ASSERT_EQ(write_log.calls, 1) << "the 128th block fills the collection";
  EXPECT_EQ(write_log.chunks[0].size(), 64u * 1024);
}

TEST_F(WriteBehind, CharacterDevicesAndUntoldHandlesAreWrittenThrough) {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  dos_collect_writes(static_cast<std::uint16_t>(null_fd), true);
  put_block(static_cast<std::uint16_t>(null_fd), 'c');
  EXPECT_EQ(write_log.calls, 1) << "a character device";
  put_block(out(), 'd');
  EXPECT_EQ(write_log.calls, 2) << "a handle the output stream does not buffer";
  dos_collect_writes(out(), true);
  dos_collect_writes(out(), false);
  put_block(out(), 'e');
  EXPECT_EQ(write_log.calls, 3) << "unbuffered again";
  ::close(null_fd);
}

// The order of bytes across handles is the order of the DOS writes.
TEST_F(WriteBehind, AnotherHandlesWriteSendsTheCollectedBytesFirst) {
  dos_collect_writes(out(), true);
  put_block(out(), 'f');
  put_block(out(), 'f');
  ASSERT_EQ(dos_write(2, "message\r\n", 9), 9u);
  ASSERT_EQ(write_log.calls, 2);
  EXPECT_EQ(write_log.fds[0], pipe_[1]);
  EXPECT_EQ(write_log.chunks[0], std::string(1024, 'f'));
  EXPECT_EQ(write_log.fds[1], 2);
}

TEST_F(WriteBehind, ReadThatCanWaitSendsTheCollectedBytesFirst) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "x\r\n", 3), 3);
  dos_collect_writes(out(), true);
  put_block(out(), 'g');
  char buf[8];
  EXPECT_EQ(dos_read(static_cast<std::uint16_t>(in[0]), buf, sizeof buf), 3u);
  EXPECT_EQ(write_log.calls, 1);
  ::close(in[0]);
  ::close(in[1]);
}

// A read of a file may take long (a slow disk), so it finds what was
// collected sent already: the read's stand-in sees the write made.
TEST_F(WriteBehind, AReadOfAFileFindsThemSent) {
  test::TempDir dir;
  BoundedString name = test::bs(dir.write("f", "x\r\n"));
  dos_collect_writes(out(), true);
  put_block(out(), 'h');
  static int writes_seen_by_read;
  writes_seen_by_read = -1;
  host.read = [](int fd, void* buf, std::size_t n) -> ssize_t {
    if (writes_seen_by_read < 0) writes_seen_by_read = write_log.calls;
    return ::read(fd, buf, n);
  };
  const std::uint16_t f = dos_open(name, 0);
  char buf[8];
  EXPECT_EQ(dos_read(f, buf, sizeof buf), 3u);
  dos_close(f);
  EXPECT_EQ(writes_seen_by_read, 1);
  ASSERT_EQ(write_log.calls, 1);
  EXPECT_EQ(write_log.chunks[0], std::string(512, 'h'));
}

// The same for a wait on the workers: a block of the ring that the workers
// cannot read before the collected bytes are out is still read.
// Four workers: the program waits for theirs. One: the program reads
// blocks of the ring itself too, a host read of its own.
TEST_F(WriteBehind, AWaitOnTheWorkersFindsThemSent) {
  for (unsigned workers : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    a_wait_on_the_workers_finds_them_sent();
  }
}

void WriteBehind::a_wait_on_the_workers_finds_them_sent() {
  test::TempDir dir;
  BoundedString name = test::bs(dir.write("big", std::string(ring_threshold, 'w')));
  dos_collect_writes(out(), true);
  static std::atomic<int> writes;
  writes = 0;
  host.write = [](int fd, const void* buf, std::size_t n) -> ssize_t {
    writes.fetch_add(1);
    return ::write(fd, buf, n);
  };
  // The workers' reads wait (up to ten seconds) for the second write: the
  // one that sends what was collected after the program's own reads.
  host.pread = [](int fd, void* buf, std::size_t n, off_t at) -> ssize_t {
    for (int i = 0; i < 10000 && writes.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (writes.load() < 2) {
      errno = EIO;  // never sent: the read fails, and so does the test
      return -1;
    }
    return ::pread(fd, buf, n, at);
  };
  const std::uint16_t f = dos_open(name, 0);
  put_block(out(), 'h');
  std::string first(ring_after, '\0');
  ASSERT_EQ(dos_read(f, first.data(), first.size()), first.size());
  EXPECT_EQ(writes.load(), 1) << "the program's own reads sent them";
  // Collected again, then the ring's first block: the ring starts, and
  // the program waits for its first block.
  put_block(out(), 'k');
  std::string next(4096, '\0');
  EXPECT_EQ(dos_read(f, next.data(), next.size()), next.size());
  EXPECT_EQ(io_status, 0);
  EXPECT_EQ(writes.load(), 2);
  EXPECT_GE(worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load(), 1u);
  dos_close(f);
}

TEST_F(WriteBehind, CloseAndTheEndSendThem) {
  dos_collect_writes(out(), true);
  put_block(out(), 'i');
  dos_close(out());
  pipe_[1] = ::open("/dev/null", O_WRONLY);  // for TearDown to close
  ASSERT_EQ(write_log.calls, 1);
  EXPECT_EQ(write_log.chunks[0], std::string(512, 'i'));
}

TEST_F(WriteBehind, BytesWaitNoLongerThanAboutATenthOfASecond) {
  dos_collect_writes(out(), true);
  put_block(out(), 'j');
  dos_get_version();  // a gate call that looks at nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dos_find_first(test::bs("/nonexistent-litseek-dir/x"), 0x3F);  // a gate call that looks
  EXPECT_EQ(write_log.calls, 1);
}

TEST_F(WriteBehind, BreakWritesTheCollectedBytes) {
  dos_collect_writes(out(), true);
  put_block(out(), 'k');
  flush_collected_writes_on_break();
  ASSERT_EQ(write_log.calls, 1);
  EXPECT_EQ(write_log.chunks[0], std::string(512, 'k'));
}

// A failed host write of collected bytes is lost in silence and does not
// take the status of the call that sent them.
TEST_F(WriteBehind, LateFailureIsSilent) {
  test::fail_write_after(0, EIO, false);
  dos_collect_writes(out(), true);
  put_block(out(), 'l');
  EXPECT_EQ(io_status, 0);
  dos_get_attributes(test::bs("/"));
  flush_collected_writes();
  EXPECT_EQ(io_status, 0);
}

}  // namespace
}  // namespace litseek
