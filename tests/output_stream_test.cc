/*
 * Checks the output layer by recording the writes that reach the host: how bytes gather into
 * 512-byte blocks, what goes out at once, how numbers are laid out, and what a failed or short
 * write does to io_status. The fixture swaps the host's write for a recorder and gives file
 * numbers 1 and 2 fresh unbuffered entries; the tests write through those numbers and read
 * write_log back as sizes and as joined bytes. Buffering and failures have to be set up before the
 * writes they are to affect. Cases that end the program run in a child process.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::write_log;

using test::bs;

// Standard output as an entry of its own, buffered or not, writing into the
// recording host.
class OutputStream : public LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    test::record_writes();
    file_table[1] = FileEntry{1, mode_writable, nullptr, nullptr, nullptr, 0};
    file_table[2] = FileEntry{2, mode_writable, nullptr, nullptr, nullptr, 0};
  }
  // One entry for each write that was recorded; a failed write adds to calls but has no chunk, so
  // it does not show here.
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> s;
    for (const std::string& c : write_log.chunks) s.push_back(c.size());
    return s;
  }
  std::string all() const {
    std::string s;
    for (const std::string& c : write_log.chunks) s += c;
    return s;
  }
};

// Runs through 26 successive characters and starts over: from 'a', byte 25 is z and byte 26 is a
// again. A lost or shifted stretch then shows in a comparison unless it is a multiple of 26 long.
std::string pattern_bytes(std::size_t n, char first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

TEST_F(OutputStream, BlockRule) {
  make_buffered(1);
  std::string a = pattern_bytes(100, 'a'), line = pattern_bytes(1024, 'A');
  // Traced: 100 bytes wait; of the next 1024, 412 fill the block, 512 go out directly and the last
  // 100 wait for the flush.
  fwrite(100, a.data(), 1);
  EXPECT_EQ(write_log.calls, 0) << "less than a block stays pending";
  fwrite(1024, line.data(), 1);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{512, 512}))
      << "412 bytes complete the block; the next 512 go straight from memory";
  EXPECT_EQ(write_log.chunks[0], a + line.substr(0, 412));
  EXPECT_EQ(write_log.chunks[1], line.substr(412, 512));
  fflush(1);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{512, 512, 100}));
  EXPECT_EQ(all(), a + line);
  fwrite(1024, line.data(), 1);
  EXPECT_EQ(sizes().back(), 1024u) << "an empty buffer sends whole blocks in one write";
  fflush(1);
  EXPECT_EQ(write_log.calls, 4) << "nothing was left pending";
}

TEST_F(OutputStream, BlockGoesOutDuringTheOperationThatFillsIt) {
  make_buffered(1);
  std::string piece(100, 'p');
  for (int i = 0; i < 5; ++i) fwrite(100, piece.data(), 1);
  EXPECT_EQ(write_log.calls, 0);
  fwrite(100, piece.data(), 1);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{512}));
  std::string exact(424, 'e');  // 88 are pending: this fills the block exactly
  fwrite(424, exact.data(), 1);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{512, 512})) << "the buffer never stays full";
}

TEST_F(OutputStream, UnbufferedWritesAtOnceEvenNothing) {
  fputs(bs("ab"), 1);
  fputs(bs(""), 1);
  // Only the low byte of 0x141 is written, which is 0x41, the letter A.
  putc(0x141);
  EXPECT_EQ(write_log.chunks, (std::vector<std::string>{"ab", "", "A"}));
}

TEST_F(OutputStream, NulBytesAreWritten) {
  BoundedString s;
  bounded_assign(s, std::string_view("a\0b\0", 4));
  puts(s);
  newline();
  EXPECT_EQ(all(), std::string("a\0b\0\r\n", 6));
}

TEST_F(OutputStream, BufferedThenUnbufferedKeepsOrder) {
  make_buffered(1);
  puts(bs("first "));
  make_unbuffered(1);
  EXPECT_EQ(write_log.chunks, (std::vector<std::string>{"first "}));
  puts(bs("second"));
  EXPECT_EQ(all(), "first second");
  make_unbuffered(1);
  EXPECT_EQ(io_status, 0);
}

TEST_F(OutputStream, Numbers) {
  struct NumberCase {
    const char* name;
    std::uint16_t radix;
    std::int16_t width;
    std::uint64_t value;
    const char* text;
  };
  // Width is a least width: 255 in base 16 is FF, which width 5 pads with three blanks, while
  // 12345 in width 2 is written whole.
  const NumberCase cases[] = {
      {"DecimalZero", 10, 0, 0, "0"},
      {"Decimal65535", 10, 0, 65535, "65535"},
      {"Decimal65536", 10, 0, 65536, "65536"},
      {"DecimalMax", 10, 0, UINT64_MAX, "18446744073709551615"},
      {"HexZero", 16, 1, 0, "0"},
      {"HexFF", 16, 1, 255, "FF"},
      {"Hex32", 16, 1, 0xFFFFFFFFu, "FFFFFFFF"},
      {"HexAbove32", 16, 1, 0x100000005ull, "100000005"},
      {"Binary64", 2, 1, UINT64_MAX, "1111111111111111111111111111111111111111111111111111111111111111"},
      {"Padded", 16, 5, 255, "   FF"},
      {"WidthBelowDigits", 10, 2, 12345, "12345"},
      {"Octal", 8, 1, 8, "10"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_log = {};
    printllr(c.radix, c.width, c.value);
    ASSERT_EQ(write_log.calls, 1) << "one field write";
    EXPECT_EQ(write_log.chunks[0], c.text);
  }
  write_log = {};
  printu(65536);
  fprintu(0, 2);
  EXPECT_EQ(write_log.chunks, (std::vector<std::string>{"65536", "0"}));
  EXPECT_EQ(write_log.fds, (std::vector<int>{1, 2}));
}

TEST_F(OutputStream, FailedWriteIsLostAndTheRunGoesOn) {
  make_buffered(1);
  test::fail_write_after(0, EIO, true);
  std::string big(600, 'f');
  // Of the 600 bytes the first 512 go out and fail, and 88 stay in the buffer. count is the room
  // left in the block, hence 512 - 88 = 424.
  fwrite(600, big.data(), 1);
  EXPECT_EQ(io_status, dos_error::write_fault);
  EXPECT_EQ(file_table[1].count, 512 - 88) << "the failed block counts as written";
  fflush(1);
  EXPECT_EQ(io_status, 0);
  EXPECT_EQ(write_log.chunks.back(), std::string(88, 'f'));
}

TEST_F(OutputStream, ShortWriteSetsTwentyOne) {
  // The first write takes 3 of the 6 bytes and each later one fails with ENOSPC; both end as
  // status 21.
  test::disk_full_after(0, 3);
  fputs(bs("abcdef"), 1);
  EXPECT_EQ(io_status, 21);
  EXPECT_EQ(all(), "abc");
  fputs(bs("more"), 1);
  EXPECT_EQ(io_status, 21) << "nothing more fits";
}

TEST_F(OutputStream, MakeBufferedRefusesReadWriteEntries) {
  file_table[4] = FileEntry{4, mode_readable | mode_writable, nullptr, nullptr, nullptr, 0};
  make_buffered(4);
  EXPECT_EQ(io_status, dos_error::access_denied);
  EXPECT_EQ(file_table[4].mode & mode_buffered, 0);
  file_table[4] = FileEntry{};
  make_buffered(1);
  unsigned char* block = file_table[1].block;
  make_buffered(1);
  EXPECT_EQ(file_table[1].block, block) << "an already buffered entry keeps its block";
}

std::vector<int> closes;
// Reports success but closes nothing, so the test process keeps its own handles 0, 1 and 2.
int recording_close(int fd) {
  closes.push_back(fd);
  return 0;
}

TEST_F(OutputStream, CloseAllFlushesAndClosesTheErrorHandleLast) {
  file_table[0] = FileEntry{0, mode_readable, nullptr, nullptr, nullptr, 0};
  file_table[7] = FileEntry{7, mode_writable, nullptr, nullptr, nullptr, 0};
  make_buffered(1);
  puts(bs("pending"));
  host.close = recording_close;
  closes.clear();
  fclose_all();
  // Open entries are closed in rising order except 2, which stays usable until the others are
  // done.
  EXPECT_EQ(closes, (std::vector<int>{0, 1, 7, 2}));
  EXPECT_EQ(all(), "pending");
  for (FileNumber f = 0; f < file_table_size; ++f) EXPECT_EQ(file_table[f].mode, 0);
}

// Program end, in a child: standard output and the error handle share one
// file so the order of everything written can be read back.
void run_heap_overflow(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  // Both entries share one descriptor, so the file holds the bytes in the order of the writes: the
  // texts on 2 go out at once, and the pending output of 1 follows when the program ends.
  file_table[1] = FileEntry{static_cast<std::uint8_t>(fd), mode_writable, nullptr, nullptr, nullptr, 0};
  file_table[2] = FileEntry{static_cast<std::uint8_t>(fd), mode_writable, nullptr, nullptr, nullptr, 0};
  make_buffered(1);
  puts(bs("pending output"));
  heap_overflow_hook = stop_heap_overflow;
  lnew(70000);
}

TEST(ProgramEndDeathTest, HeapOverflowWritesPendingOutputAfterItsTexts) {
  test::TempDir dir;
  std::string path = dir.write("out", "");
  EXPECT_EXIT(run_heap_overflow(path), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(test::read_file(path),
            "***NEW: Heap overflow\r\nCheap stack dump linked in => no dump.\r\npending output");
}

void halt_while_ending() {
  exit_status = 3;
  // With ending set, halt keeps the 3 and drops the 9.
  ending = true;
  halt(9);
}

TEST(ProgramEndDeathTest, StopWhileEndingKeepsTheStatusChosenBefore) {
  EXPECT_EXIT(halt_while_ending(), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(halt(1), ::testing::ExitedWithCode(1), "");
  // The exit status has eight bits: 0x1FF leaves as 0xFF, which is 255.
  EXPECT_EXIT(halt(0x1FF), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace litseek

namespace litseek {
namespace {

// Pieces written at once give the bytes and the DOS writes that one fwrite
// after another gives, from any fill of the pending block, buffered or not.
TEST_F(OutputStream, PiecesWriteAsOneFwriteAfterAnother) {
  // Together with the fills below these reach the edges: from 440 the first row ends at 510, just
  // short of a block; from 511 a single byte completes one; {0, 1, 0, 2} has empty pieces.
  const std::vector<std::vector<std::uint16_t>> piece_sizes = {
      {7, 1, 60, 2}, {100, 1, 1024, 2}, {0, 1, 0, 2}, {500, 1, 10, 2}, {1, 1, 511, 2}};
  for (bool buffered : {true, false}) {
    for (std::size_t before : {std::size_t{0}, std::size_t{300}, std::size_t{440}, std::size_t{511}}) {
      for (const auto& lengths : piece_sizes) {
        SCOPED_TRACE(::testing::Message() << "buffered " << buffered << " pending " << before
                                          << " first piece " << lengths[0]);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < lengths.size(); ++i)
          texts.push_back(pattern_bytes(lengths[i], static_cast<char>(0x61 + i)));
        // Made in a second loop because the pieces only point into texts, and strings there can
        // move while the list still grows.
        std::vector<WritePiece> pieces;
        for (const std::string& t : texts)
          pieces.push_back({t.data(), static_cast<std::uint16_t>(t.size())});
        const std::string lead = pattern_bytes(before, 'A');
        // Writes lead and then the pieces, from a fresh entry and an empty log, so the two runs
        // start alike. It returns copies, because the next run clears the log.
        auto run = [&](bool at_once) {
          file_table[1] = FileEntry{1, mode_writable, nullptr, nullptr, nullptr, 0};
          if (buffered) make_buffered(1);
          write_log = test::WriteLog{};
          fwrite(static_cast<std::uint16_t>(lead.size()), lead.data(), 1);
          if (at_once) {
            fwrite_pieces(pieces.data(), pieces.size(), 1);
          } else {
            for (const WritePiece& p : pieces) fwrite(p.count, p.memory, 1);
          }
          fflush(1);
          make_unbuffered(1);
          return std::make_pair(sizes(), all());
        };
        const auto one_by_one = run(false);
        const auto at_once = run(true);
        EXPECT_EQ(at_once.first, one_by_one.first) << "the DOS writes";
        EXPECT_EQ(at_once.second, one_by_one.second) << "the bytes";
      }
    }
  }
}

}  // namespace
}  // namespace litseek
