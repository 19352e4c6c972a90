/*
 * Exercises the line reader against small temporary files, checking the bytes fgetline hands back
 * and the file position before and after each call. A table of inputs with expected results is run
 * through a buffered and an unbuffered entry, since the two may split the same bytes differently.
 * The remaining tests cover small limits, failing opens and reads, push-back and close codes. Some
 * of them swap host.read for a local function, which must happen after the open so that only the
 * calls under test meet it.
 */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "io/line_reader.h"
#include "io/output_stream.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::TempDir;

using test::bs;

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct ReadLine {
  std::string text;
  std::uint64_t before;  // filepos just before the call
  std::uint64_t after;   // filepos just after it
};

// Reads f to its end with the limit 1024; every line with its positions.
std::vector<ReadLine> read_all(FileNumber f) {
  // A reader that never reports the end would loop forever, so 100 calls is the cap; no input may
  // produce that many lines.
  std::vector<ReadLine> lines;
  char buffer[1024];
  for (int guard = 0; guard < 100; ++guard) {
    std::uint64_t before = filepos(f);
    std::int16_t n = fgetline(f, buffer, 1024);
    if (n < 0) {
      EXPECT_EQ(fgetline(f, buffer, 1024), -1) << "the end of the data stays";
      return lines;
    }
    // The text is built from the returned length, so a line needs no terminating NUL. The position
    // is taken here, before the next call moves it.
    lines.push_back({std::string(buffer, n), before, filepos(f)});
  }
  ADD_FAILURE() << "no end of data";
  return lines;
}

struct ReaderCase {
  const char* name;
  std::string input;
  // Needs one entry in after for each line: the test compares only the number of lines, then
  // indexes both vectors alike.
  std::vector<std::string> lines;       // buffered entry
  std::vector<std::uint64_t> after;     // filepos after each line
  // Emptiness of this vector alone selects the buffered expectations for both text and positions,
  // so fill it together with unbuffered_after.
  std::vector<std::string> unbuffered;  // when it differs (else empty)
  std::vector<std::uint64_t> unbuffered_after;
};

// Positions count every byte consumed, including those left out of the text. In
// TrailingCtrlZTrimmed the first line is 2 letters, 2 Ctrl-Z bytes and CR LF, so the text has 2
// bytes but the position is 6. A line that begins with Ctrl-Z ends the data even when more lines
// follow.
std::vector<ReaderCase> reader_cases() {
  const std::string x1023 = rep('x', 1023), x1024 = rep('x', 1024);
  // The entries differ when a full piece meets CR LF: in Line1024ThenZ the buffered one takes the
  // pair with the piece and stands at 1026, while the unbuffered one stops at 1024 and returns an
  // empty line next. CrAfterPieceEndsBlock puts the lone CR at 509 + 2 + 1024 = 1535, the last
  // byte before a multiple of 512.
  return {
      {"Empty", "", {}, {}, {}, {}},
      {"NoTerminator", "abc", {"abc"}, {3}, {}, {}},
      {"TwoLines", "abc\r\ndef\r\n", {"abc", "def"}, {5, 10}, {}, {}},
      {"LineFeedsAreBytes", "a\nb\n", {"a\nb\n"}, {4}, {}, {}},
      {"LoneCrIsAByte", "a\rb\r\nc\r\n", {"a\rb", "c"}, {5, 8}, {}, {}},
      {"CrBeforeCrLf", "abc\r\r\nx\r\n", {"abc\r", "x"}, {6, 9}, {}, {}},
      {"EmptyLines", "\r\n\r\nx\r\n", {"", "", "x"}, {2, 4, 7}, {}, {}},
      {"FinalCr", "abc\r", {"abc\r"}, {4}, {"abc"}, {4}},
      {"CtrlZLineEnds", "abc\r\n\x1a", {"abc"}, {5}, {}, {}},
      {"CtrlZLineEndsForGood", "abc\r\n\x1a\r\ndef\r\n", {"abc"}, {5}, {}, {}},
      {"TrailingCtrlZTrimmed", "ab\x1a\x1a\r\ncd\r\n", {"ab", "cd"}, {6, 10}, {}, {}},
      {"InnerCtrlZKept", "a\x1a" "b\r\n", {"a\x1a" "b"}, {5}, {}, {}},
      {"CtrlZAtEnd", "abc\x1a", {"abc"}, {4}, {}, {}},
      {"Line1023", x1023 + "\r\n", {x1023}, {1025}, {}, {}},
      {"Line1024ThenZ", x1024 + "\r\nz\r\n", {x1024, "z"}, {1026, 1029},
       {x1024, "", "z"}, {1024, 1026, 1029}},
      {"Line1025", x1024 + "x\r\n", {x1024, "x"}, {1024, 1027}, {}, {}},
      {"Line2048", x1024 + x1024 + "\r\n", {x1024, x1024}, {1024, 2050},
       {x1024, x1024, ""}, {1024, 2048, 2050}},
      {"CrAtPieceEnd", x1023 + "\ry\r\n", {x1023 + "\r", "y"}, {1024, 1027}, {}, {}},
      {"CrAfterPiece", x1024 + "\ry\r\n", {x1024, "\ry"}, {1024, 1028}, {}, {}},
      {"CrAfterPieceEndsBlock", rep('p', 509) + "\r\n" + x1024 + "\ry\r\n",
       {rep('p', 509), x1024, "\ry"}, {511, 1535, 1539}, {}, {}},
      {"CrLfSplitAcrossBlocks", rep('a', 511) + "\r\nb\r\n", {rep('a', 511), "b"}, {513, 516}, {}, {}},
      {"PieceEndingInCtrlZ", rep('x', 1020) + "\x1a\x1a\x1a\x1a" + "yy\r\n",
       {rep('x', 1020), "yy"}, {1024, 1028}, {}, {}},
      {"LongLineThenCrLf", rep('q', 510) + x1024 + "\r\nz",
       {rep('q', 510) + rep('x', 514), rep('x', 510), "z"}, {1024, 1536, 1537}, {}, {}},
  };
}

class LineReader : public LitseekTest {
 protected:
  FileNumber open_file(const std::string& bytes, bool buffered) {
    FileNumber f = fopen(bs(dir.write("in", bytes)), "r");
    EXPECT_EQ(io_status, 0);
    EXPECT_NE(f, no_file);
    if (!buffered) make_unbuffered(f);
    return f;
  }
  TempDir dir;
};

TEST_F(LineReader, EdgeCases) {
  for (const ReaderCase& c : reader_cases()) {
    for (bool buffered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? " buffered" : " unbuffered"));
      FileNumber f = open_file(c.input, buffered);
      std::vector<ReadLine> got = read_all(f);
      const auto& lines = (!buffered && !c.unbuffered.empty()) ? c.unbuffered : c.lines;
      const auto& after = (!buffered && !c.unbuffered.empty()) ? c.unbuffered_after : c.after;
      // Must be an ASSERT, as the loop below indexes the expected vectors by the lines received.
      ASSERT_EQ(got.size(), lines.size());
      std::uint64_t expected_before = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, lines[i]);
        EXPECT_EQ(got[i].before, expected_before);
        EXPECT_EQ(got[i].after, after[i]);
        // Each line has to begin where the last one ended, so no byte may be skipped between
        // calls.
        expected_before = got[i].after;
      }
      fclose(f);
    }
  }
}

int reads_made = 0;
ssize_t counting_read(int fd, void* buf, std::size_t n) {
  ++reads_made;
  return ::read(fd, buf, n);
}

TEST_F(LineReader, NoSystemCallOnceTheDataHasEnded) {
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered);
    FileNumber f = open_file("a\r\n", buffered);
    char buffer[1024];
    EXPECT_EQ(fgetline(f, buffer, 1024), 1);
    EXPECT_EQ(fgetline(f, buffer, 1024), -1);
    // Installed only after the end was reported once, so the count covers just the repeated calls.
    host.read = counting_read;
    reads_made = 0;
    EXPECT_EQ(fgetline(f, buffer, 1024), -1);
    EXPECT_EQ(fgetline(f, buffer, 1024), -1);
    EXPECT_EQ(reads_made, 0);
    // Puts the real calls back before the close and before the next round opens its file.
    host_use_posix();
    fclose(f);
  }
}

TEST_F(LineReader, SmallLimitsCutPieces) {
  // The limit, not the buffer's size, cuts the pieces: "abc", "def", then "g" with its CR LF. Were
  // the pair left behind, the next call would return an empty line instead of "hi".
  FileNumber f = open_file("abcdefg\r\nhi\r\n", true);
  char buffer[8];
  EXPECT_EQ(fgetline(f, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(fgetline(f, buffer, 3), 3);
  EXPECT_EQ(fgetline(f, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'g') << "a piece cut just before CR LF consumes it";
  EXPECT_EQ(fgetline(f, buffer, 3), 2);
  EXPECT_EQ(fgetline(f, buffer, 3), -1);
  fclose(f);
}

ssize_t failing_read(int, void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST_F(LineReader, ReadErrorEndsTheData) {
  FileNumber f = open_file("abc\r\n", true);
  // A failed read returns -1 just as the end of the data does; only io_status tells them apart.
  host.read = failing_read;
  char buffer[1024];
  EXPECT_EQ(fgetline(f, buffer, 1024), -1);
  EXPECT_NE(io_status, 0);
  fclose(f);
}

TEST_F(LineReader, OpenFailuresChangeNoEntry) {
  FileNumber f = fopen(bs(dir.path("missing")), "r");
  EXPECT_EQ(f, no_file);
  EXPECT_EQ(io_status, dos_error::file_not_found);
  for (FileNumber i = 0; i < file_table_size; ++i) EXPECT_EQ(file_table[i].mode, 0);

  // No memory for the buffer block: the handle goes back, the code is 8.
  std::string path = dir.write("f", "x\r\n");
  // Opened and closed first to learn which entry a successful open takes; the failed open must
  // leave that same entry free.
  FileNumber first = fopen(bs(path), "r");
  fclose(first);
  arena_reset(256);
  EXPECT_EQ(fopen(bs(path), "r"), no_file);
  EXPECT_EQ(io_status, dos_error::not_enough_memory);
  EXPECT_EQ(file_table[first].mode, 0);
  arena_reset();
  const FileNumber again = fopen(bs(path), "r");
  EXPECT_EQ(again, first) << "the handle was closed again";
  fclose(again);
}

TEST_F(LineReader, PushBackAndCloseCodes) {
  FileNumber f = open_file("bc", true);
  fungetc('a', f);
  EXPECT_EQ(io_status, 0);
  char buffer[1024];
  EXPECT_EQ(fgetline(f, buffer, 1024), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // A hand-made entry that is writable only, to show that push-back is refused on it.
  file_table[5] = FileEntry{1, mode_writable, nullptr, nullptr, nullptr, 0};
  fungetc('a', 5);
  EXPECT_EQ(io_status, dos_error::access_denied);
  file_table[5] = FileEntry{};
  fclose(f);
  // The refused push-back left an error code, so zero here shows that a successful close clears
  // it.
  EXPECT_EQ(io_status, 0);
  EXPECT_EQ(file_table[f].mode, 0);
  fclose(30);
  EXPECT_EQ(io_status, dos_error::invalid_handle);
}

TEST_F(LineReader, UnbufferedEntryBecomesBufferedOnPushBack) {
  FileNumber f = open_file("yz", false);
  // Pushing back turns on buffering for the entry, and the pushed byte then joins the unread file
  // bytes in one line.
  fungetc('x', f);
  EXPECT_EQ(io_status, 0);
  EXPECT_NE(file_table[f].mode & mode_buffered, 0);
  char buffer[1024];
  EXPECT_EQ(fgetline(f, buffer, 1024), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  fclose(f);
}

}  // namespace
}  // namespace litseek
