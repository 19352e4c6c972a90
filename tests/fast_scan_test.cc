// The whole-buffer search against the line-by-line scan, which is the
// reference: on inputs rich in CR, LF, Ctrl-Z, NUL and lines around 1024
// bytes, every option set must give the same bytes, the same count and the
// same final DOS position.
#include "core/fast_scan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <string_view>
#include <thread>
#include <vector>

#include "core/block_tally.h"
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
#include "dos/workers.h"
#include "base/crlf.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::TempDir;

struct Outcome {
  std::string output;
  std::uint64_t count;
  std::uint64_t position;  // DOS position of the handle after the scan
  bool operator==(const Outcome&) const = default;
};

class FastScan : public LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    test::start_recorded_scan();
    bounded_assign(name_, "f");
  }
  void TearDown() override {
    fast_scan_enabled = true;
    fast_scan_use_vectors = true;
    LitseekTest::TearDown();
  }

  Outcome run(const std::string& path, bool fast) {
    fast_scan_enabled = fast;
    test::write_log = test::WriteLog{};
    match_count = 0;
    BoundedString name;
    bounded_assign(name, path);
    FileNumber f = fopen(name, "r");
    EXPECT_EQ(io_status, 0);
    scan_file(f, name_);
    std::uint64_t position = dos_seek(file_table[f].handle, 0, 1);
    fclose(f);
    fflush(std_out);
    Outcome o{"", match_count, position};
    for (const std::string& c : test::write_log.chunks) o.output += c;
    return o;
  }

  BoundedString name_;
  TempDir dir_;
};

std::string random_input(std::mt19937& rng) {
  static const char* const tokens[] = {"ab", "abc", "AB", "aB", "x", " ", "_", "-", "\r",
                                       "\n", "\x1a", std::string_view("\0", 1).data(), "\xe9",
                                       "abab", "b a", "ba"};
  static const int lengths[] = {0, 1, 2, 5, 30, 511, 512, 1022, 1023, 1024, 1025, 1026, 2047, 2048, 2049, 3000};
  std::string s;
  int lines = std::uniform_int_distribution<int>(0, 60)(rng);
  bool big = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
  if (big) lines = 4000;  // past one read-ahead window
  for (int i = 0; i < lines; ++i) {
    int target = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                     ? lengths[std::uniform_int_distribution<int>(0, 15)(rng)]
                     : std::uniform_int_distribution<int>(0, 40)(rng);
    std::string line;
    while (static_cast<int>(line.size()) < target) {
      int t = std::uniform_int_distribution<int>(0, 15)(rng);
      if (t == 11) line.push_back('\0');
      else if (std::uniform_int_distribution<int>(0, 7)(rng) == 0) line += tokens[t];
      else line += static_cast<char>('c' + std::uniform_int_distribution<int>(0, 3)(rng));
    }
    line.resize(static_cast<std::size_t>(target));
    s += line;
    int end = std::uniform_int_distribution<int>(0, 19)(rng);
    if (end == 0) s += "\r";
    else if (end == 1) s += "\n";
    else if (end == 2) s += "\x1a\r\n";
    else if (end != 3 || i + 1 < lines) s += "\r\n";
  }
  return s;
}

// Stretches without a CR LF, where the reader's 1024-byte cuts decide:
// LF lines (one line to the reader), lines of thousands of bytes, and
// binary bytes. Occurrences, Ctrl-Z runs (one, a pair, a whole piece of
// them) and CR bytes are laid across the cuts, which run every 1024 bytes
// from the last CR LF.
std::string piece_input(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const char* const marks[] = {"ab",     "abc",   "b a", "\x1a", "\x1a\x1a", "\r",
                                      "\x1a\r", "abab", "\r\n", "a\x1a", "b\x1a\x1a"};
  const std::size_t kind = pick(3);  // LF lines, long lines, binary
  const std::size_t size = pick(10) == 0 ? 200000 + pick(150000) : 500 + pick(9000);
  std::string s;
  std::size_t origin = 0;  // just after the last CR LF laid down
  while (s.size() < size) {
    std::string chunk(kind == 1 ? 900 + pick(4400) : 1 + pick(kind == 0 ? 80 : 3000), ' ');
    for (char& c : chunk) c = kind == 2 ? static_cast<char>(pick(256)) : "cdcd ef"[pick(7)];
    for (std::size_t i = pick(3); i > 0; --i) {
      const std::string mark = marks[pick(std::size(marks))];
      // At a cut, give or take three bytes, or anywhere.
      const std::size_t cut = origin + (s.size() - origin + 1023) / 1024 * 1024 + 1024 * pick(3);
      std::size_t at = pick(3) == 0 ? pick(chunk.size()) : cut + pick(7) - s.size();
      at = at >= 3 ? at - 3 : 0;
      if (at + mark.size() <= chunk.size()) chunk.replace(at, mark.size(), mark);
    }
    if (pick(60) == 0) {
      // A piece of nothing but Ctrl-Z bytes, or one short of it.
      const std::size_t cut = origin + (s.size() - origin + 1023) / 1024 * 1024;
      const std::size_t at = cut - s.size();
      chunk.resize(std::max(chunk.size(), at + 1026), 'c');
      chunk.replace(at + pick(2), 1024, std::string(1024, '\x1a'));
    }
    s += chunk;
    const std::size_t end = pick(20);
    if (kind == 0) s += end == 0 ? "\r\n" : "\n";
    if (kind == 1) s += end == 0 ? "\n" : end == 1 ? "\x1a\r\n" : "\r\n";
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) origin = s.size();
  }
  return s;
}

// An occurrence that begins at the LF of a line's own CR LF belongs to no
// line; nothing is read past the data looking for that line's Ctrl-Z.
TEST_F(FastScan, OccurrenceBeginningInATerminator) {
  const std::string path = dir_.write("t", "a\r\nc\r\n" + std::string(3000, 'x') + "\r\n");
  for (const char* options : {"", "l", "c", "vc"}) {
    set_search(options, "\nc");
    SCOPED_TRACE(options);
    EXPECT_EQ(run(path, true), run(path, false));
  }
}

// A names-only stop in a piece cut 1024 bytes into its line: the reader
// looked at the byte after the cut, and at the one after that when it is a
// CR, so the DOS position it leaves depends on whether a CR right at the
// cut is the last byte of a 512-byte block. And the same stops in LF text
// and at a CR LF taken with the piece it follows.
TEST_F(FastScan, NamesOnlyStopAfterACut) {
  struct Case {
    const char* name;
    std::size_t first_line;  // bytes of a first line (with its CR LF), to shift the cut
    const char* after_cut;   // the bytes from the cut on
  };
  const Case cases[] = {
      {"CrAtABlockEnd", 511, "\rx\r\n"},      {"CrAtABlockStart", 0, "\rx\r\n"},
      {"CrLfAtTheCut", 511, "\r\nx\r\n"},     {"OtherByteAtABlockEnd", 511, "xx\r\n"},
      {"CrCrAtABlockEnd", 511, "\r\rx\r\n"},  {"LfOnly", 511, "x\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.first_line >= 2 ? std::string(c.first_line - 2, 'y') + "\r\n" : "";
    std::string piece(1024, 'c');
    piece.replace(500, 2, "ab");
    text += piece + c.after_cut + std::string(3000, 'z') + "\r\n";
    const std::string path = dir_.write("cut", text);
    for (const char* options : {"n", "nc", "n$", "nw"}) {
      set_search(options, options[1] == '$' ? "c" : "ab");
      SCOPED_TRACE(options);
      EXPECT_EQ(run(path, true), run(path, false));
    }
  }
}

// A disk with a bad place: reads give the bytes up to it (a short read),
// and every read from it fails. The first windows' last bytes are the start
// of a piece that runs on past them (LF text, and CR LF lines longer than
// the view's remainder), and the bad place lies at the end of a window,
// inside a piece, at a cut, or at a line's end: where the window is topped
// up before those bytes are read, the failure still comes where the
// line-by-line reader meets it (the piece before it cut short, or the end
// of the data where nothing of the piece was read).
std::uint64_t bad_place = 0;

ssize_t read_with_a_bad_place(int fd, void* buffer, std::size_t n) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const std::uint64_t from = static_cast<std::uint64_t>(at);
  if (from == bad_place) {
    errno = EIO;
    return -1;
  }
  if (from < bad_place) n = std::min<std::uint64_t>(n, bad_place - from);
  return ::read(fd, buffer, n);
}

TEST_F(FastScan, ReadFaultsWhereAWindowIsToppedUp) {
  std::mt19937 rng(4);
  std::string lf_text, long_lines;
  while (lf_text.size() < 400000) lf_text += std::string(rng() % 700, 'x') + "ab\n";
  while (long_lines.size() < 400000) long_lines += std::string(rng() % 5000, 'y') + "ab\r\n";
  for (const std::string* input : {&lf_text, &long_lines}) {
    const std::string path = dir_.write("faults", *input);
    const std::size_t line_end = input->find("ab\r\n", 140000);
    for (std::uint64_t place : {std::uint64_t{0}, std::uint64_t{131072}, std::uint64_t{131072 - 700},
                                std::uint64_t{131072 + 1024}, std::uint64_t{262144 + 5},
                                std::uint64_t{line_end == std::string::npos ? 200000 : line_end + 4}}) {
      for (const char* options : {"", "c", "l", "n"}) {
        set_search(options, "ab");
        SCOPED_TRACE(::testing::Message() << "options '" << options << "' bad place " << place);
        bad_place = place;
        host.read = read_with_a_bad_place;
        const Outcome reference = run(path, false);
        const Outcome fast = run(path, true);
        host_use_posix();
        EXPECT_EQ(fast.count, reference.count);
        EXPECT_EQ(fast.position, reference.position);
        EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
      }
    }
  }
}

// Windows whose last byte ends a line, the first at a read's end and the
// last at the file's: only where the data has ended does the search end
// without asking for more.
TEST_F(FastScan, WindowsEndingAtALineEnd) {
  std::string text;
  while (text.size() < 131072 - 600) text += std::string(50, 'x') + "ab\r\n";
  text += std::string(131072 - 2 - text.size(), 'y') + "\r\n";
  for (int i = 0; i < 3000; ++i) text += "ab line " + std::to_string(i) + "\r\n";
  for (const std::string& input : {text, text.substr(0, 131072)}) {
    const std::string path = dir_.write("ends", input);
    for (const char* options : {"", "c", "l", "vc", "n"}) {
      set_search(options, "ab");
      SCOPED_TRACE(::testing::Message() << "options '" << options << "' " << input.size() << " bytes");
      EXPECT_EQ(run(path, true), run(path, false));
    }
  }
}

TEST_F(FastScan, AgreesWithTheLineByLineScan) {
  const char* const option_sets[] = {"",   "i",  "w",  "^",  "$",   "l",  "o",  "c",
                                     "vc", "n",  "nc", "lo", "iw",  "^$", "il", "wl",
                                     "vcl", "nl", "io", "vci"};
  // "\nc" and "\r\n" begin where a line ends: at the LF or the CR of its
  // terminator.
  const char* const patterns[] = {"ab", "abc", "b",   "a\rb", "AB",     "x",
                                  "ab ab", "ba", "\xe9", "cdc", "d",      "abab",
                                  "\nc", "\r\n", "b a", "a\x1a", "\x1a\x1a", "b\x1a\x1a"};
  std::mt19937 rng(20261222);
  int cases = 0, differences = 0;
  for (int round = 0; round < 450; ++round) {
    // Two rounds in three of CR LF lines, one of long stretches without.
    std::string input = round % 3 == 2 ? piece_input(rng) : random_input(rng);
    std::string path = dir_.write("in" + std::to_string(round % 4), input);
    for (const char* options : option_sets) {
      const char* text =
          patterns[std::uniform_int_distribution<std::size_t>(0, std::size(patterns) - 1)(rng)];
      set_search(options, text);
      for (bool vectors : {true, false}) {
        fast_scan_use_vectors = vectors;
        prepare_search();
        SCOPED_TRACE(::testing::Message() << "round " << round << " options '" << options
                                          << "' pattern '" << text << "' vectors " << vectors);
        Outcome reference = run(path, false);
        Outcome fast = run(path, true);
        ++cases;
        if (!(reference == fast)) ++differences;
        EXPECT_EQ(fast.output, reference.output);
        EXPECT_EQ(fast.count, reference.count);
        EXPECT_EQ(fast.position, reference.position);
        if (HasFailure()) {
          test::write_file("/tmp/fast_scan_failure.bin", input);
          return;
        }
      }
    }
  }
  EXPECT_EQ(differences, 0);
  RecordProperty("cases", cases);
}

}  // namespace
}  // namespace litseek

namespace litseek {
namespace {

// 64 MiB of lines with Ctrl-Z bytes inside them and lines of 1023 to 1026
// and 2047 to 2049 bytes laid across every 128 KiB read and every 1 MiB
// block of the read-ahead workers, then the whole-buffer search against the
// line-by-line scan on it under option sets that take every road.
std::string big_input() {
  std::mt19937 rng(640);
  const std::size_t size = 64u << 20;
  const std::size_t long_lengths[] = {1023, 1024, 1025, 1026, 2047, 2048, 2049};
  std::string s;
  s.reserve(size + 4096);
  std::size_t next_edge = 128 * 1024;
  auto short_line = [&](std::size_t length) {
    std::string line;
    for (std::size_t i = 0; i < length; ++i) line += "abcd efgh"[rng() % 9];
    return line;
  };
  while (s.size() < size) {
    std::string line;
    if (s.size() + 2100 > next_edge) {
      // A long line over the edge: it starts 1 to length - 1 bytes before
      // it, after a filler line where there is room for one.
      const std::size_t length = long_lengths[rng() % 7];
      const std::size_t start = next_edge - 1 - rng() % (length - 1);
      if (start >= s.size() + 2) s += short_line(start - s.size() - 2) + "\r\n";
      line.assign(length, 'q');
      next_edge += 128 * 1024;
    } else {
      line = short_line(rng() % 90);
    }
    const std::size_t half = line.size() / 2;
    if (rng() % 200 == 0) line = line.substr(0, half) + "ab" + line.substr(half);
    if (rng() % 5000 == 0) line = line.substr(0, half) + "\x1a" + line.substr(half);
    s += line;
    s += "\r\n";
  }
  return s;
}

// Where the reader's pieces of text begin (and the text's end): a line of
// L bytes from s is cut at s + 1024 j for j < max(1, ceil(L / 1024)), and
// the next line begins after its CR LF.
std::vector<bool> piece_starts(const std::string& text) {
  std::vector<bool> start(text.size() + 1, false);
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find("\r\n", line), text.size());
    for (std::size_t at = line; at == line || at < end; at += 1024) start[at] = true;
    line = end + 2;
  }
  start[text.size()] = true;
  return start;
}

// A block's tally, where it is made, against the line-by-line scan of the
// pieces it covers (a file of exactly those bytes): the same selected
// pieces and, where the count needs them, the same line pieces; for a run
// that prints, a list from which the report lines come out as the scan
// prints them. Blocks are cut anywhere in inputs rich in the reader's edge
// cases, and in LF text, long lines and binary bytes, each tallied with its
// grid (where the pieces of its first line are cut) and without: with it,
// from the block's first piece start; without, from its first line start.
// Those the tally leaves to the search are many, and so are those it counts.
// A worker tallies a block where it lies in a mapped stretch, which may
// end right after the block: the tally, and the looks for line ends around
// it, read nothing past the block's last byte (here a page that faults).
TEST_F(FastScan, BlockTallyReadsNothingPastItsBlock) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t room = 64 * 1024;
  void* mapping = ::mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* const guard = static_cast<unsigned char*>(mapping) + room;
  ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
  std::mt19937 rng(4096);
  std::string input;
  while (input.size() < room) input += rng() % 2 ? random_input(rng) : piece_input(rng);
  std::vector<TalliedLine> list(tallied_lines_most);
  std::vector<std::size_t> lengths = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 4097, room};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % room);
  for (const char* options : {"c", "vc", "ic", "wc", "$c", "lc", "", "l"}) {
    for (const char* text : {"ab", "\nc", "q"}) {
      const PreparedSearch& search = set_search(options, text);
      for (std::size_t n : lengths) {
        unsigned char* const block = guard - n;
        std::memcpy(block, input.data() + (input.size() - n), n);
        // A line end right at the guard, and bytes that end no line.
        if (n >= 2 && rng() % 3 == 0) std::memcpy(guard - 2, "\r\n", 2);
        if (n >= 1 && rng() % 3 == 0) guard[-1] = '\r';
        const std::size_t lines_end = after_last_crlf(block, 0, n);
        if (n >= 1) lf_after_cr(block, 1, std::min<std::size_t>(n, 512));
        BlockGrid grid;
        grid.known = rng() % 2 == 0;
        BlockTally t;
        tally_block(&search, block, n, lines_end, grid, &t, list.data());
      }
    }
  }
  ::munmap(mapping, room + page);
}

TEST_F(FastScan, BlockTallyCountsAsTheLineByLineScan) {
  std::mt19937 rng(2024);
  int counted = 0, declined = 0, without_crlf = 0;
  for (int round = 0; round < 16; ++round) {
    std::string input;
    while (input.size() < 20000) {
      std::string piece = round % 4 == 3 ? piece_input(rng) : random_input(rng);
      // Most rounds without Ctrl-Z bytes: a block that holds one is the
      // search's own.
      if (round % 3 != 0) std::erase(piece, '\x1a');
      input += piece;
      if (rng() % 3 == 0) input += std::string(1020 + rng() % 8, 'q') + "\r\n";
      if (rng() % 5 == 0) input += std::string(2046 + rng() % 4, 'a') + "b\r\n";
    }
    for (const char* options :
         {"c", "vc", "ic", "wc", "^c", "$c", "vic", "lc", "vwc", "", "l", "i", "wl", "^", "$l"}) {
      for (const char* text : {"ab", "\nc", "b a", "q"}) {
        const PreparedSearch& s = set_search(options, text);
        ASSERT_TRUE(block_tally_applies(s));
        for (int cut = 0; cut < 4; ++cut) {
          const std::size_t a = rng() % (input.size() / 2);
          const std::size_t n = 100 + rng() % (input.size() - a - 100);
          BlockTally t;
          std::vector<TalliedLine> list(tallied_lines_most);
          BlockGrid grid;
          if (cut % 2 == 0) {
            const auto* whole = reinterpret_cast<const unsigned char*>(input.data());
            grid.known = true;
            grid.origin = static_cast<std::int64_t>(after_last_crlf(whole, 0, a)) -
                          static_cast<std::int64_t>(a);
            grid.after_cr = a > 0 && input[a - 1] == '\r';
          }
          const auto* block = reinterpret_cast<const unsigned char*>(input.data() + a);
          tally_block(&s, block, n, after_last_crlf(block, 0, n), grid, &t, list.data());
          if (!t.ok) {
            ++declined;
            continue;
          }
          ++counted;
          SCOPED_TRACE(::testing::Message() << "round " << round << " options " << options
                                            << " pattern '" << text << "' block " << a << "+" << n
                                            << " grid " << grid.known);
          ASSERT_LT(t.from, t.to);
          ASSERT_LE(t.to, n);
          const std::string lines = input.substr(a + t.from, t.to - t.from);
          if (lines.find("\r\n") == std::string::npos) ++without_crlf;
          // From the first piece start in the block (the first line start
          // without a grid) to a piece's end.
          const std::vector<bool> starts = piece_starts(input);
          std::size_t first = a;
          if (grid.known) {
            while (!starts[first]) ++first;
          } else {
            first = input.find("\r\n", a) + 2;  // its CR in the block
          }
          ASSERT_EQ(a + t.from, first);
          ASSERT_TRUE(starts[a + t.to]);
          const std::string path = dir_.write("region", lines);
          Outcome reference = run(path, false);
          EXPECT_EQ(t.selected, reference.count);
          if (s.options.line_numbers || s.options.invert) {
            EXPECT_EQ(t.lines, scan.line_number);
          }
          if (s.options.count_only) {
            EXPECT_EQ(t.listed, 0u);
            continue;
          }
          // The report lines, formed from the list as the scan forms them
          // (the name "f", the line number, the line's text).
          EXPECT_EQ(t.listed, t.selected);
          std::string printed;
          for (std::uint32_t i = 0; i < t.listed; ++i) {
            const TalliedLine& l = list[i];
            printed += 'f';
            if (s.options.line_numbers) {
              printed += '(';
              printed += std::to_string(l.pieces_before + 1);
              printed += ')';
            }
            printed += ' ';
            printed.append(input, a + l.start, l.length);
            printed += "\r\n";
            EXPECT_EQ(int{l.at}, match_line(s, input.data() + a + l.start, l.length));
          }
          EXPECT_TRUE(printed == reference.output) << "the report lines differ";
        }
      }
    }
  }
  EXPECT_GT(counted, 300);
  EXPECT_GT(declined, 50);
  EXPECT_GT(without_crlf, 20);
}

// 64 MiB without a CR LF for long stretches: LF text, lines of 200 KiB
// and binary bytes (Ctrl-Z bytes alone, in pairs and before a CR, NUL, CR
// and LF among them), in stretches of 8 MiB in turn, each with occurrences
// laid across the 1024-byte cuts and pieces of nothing but Ctrl-Z bytes but
// for one (a piece of nothing else would end the data).
std::string big_pieces_input() {
  std::mt19937 rng(1024);
  const std::size_t size = 64u << 20, stretch = 8u << 20;
  std::string s;
  s.reserve(size + (256u << 10));
  std::size_t origin = 0;  // just after the last CR LF
  while (s.size() < size) {
    const std::size_t kind = s.size() / stretch % 3;
    std::string chunk;
    if (kind == 0) {
      for (std::size_t n = rng() % 90; n > 0; --n) chunk += "abcd efgh"[rng() % 9];
      chunk += '\n';
    } else if (kind == 1) {
      for (std::size_t n = 200 * 1024; n > 0; --n) chunk += "abcd efgh"[rng() % 9];
      chunk += "\r\n";
    } else {
      for (std::size_t n = 4096; n > 0; --n) {
        const unsigned b = rng() % 300;
        chunk += b < 256 ? static_cast<char>(b) : "\x1a\r\n\0ab"[b % 6];
      }
    }
    // Occurrences, Ctrl-Z pairs and CR bytes at a cut, give or take two.
    for (int i = 0; i < 3; ++i) {
      static const char* const marks[] = {"ab", "\x1a\x1a", "\x1a\r", "\r", "b\x1a"};
      const std::string mark = marks[rng() % 5];
      const std::size_t cut = origin + (s.size() - origin + 1023) / 1024 * 1024 + 1024 * (rng() % 4);
      const std::size_t at = cut + rng() % 5 - 2 - s.size();
      if (cut >= s.size() + 2 && at + mark.size() < chunk.size()) {
        chunk.replace(at, mark.size(), mark);
        // Not a CR LF after a Ctrl-Z at a cut: a piece of that Ctrl-Z alone.
        if (mark.back() == '\r' && chunk[at + mark.size()] == '\n') chunk[at + mark.size()] = 'c';
      }
    }
    if (kind != 0 && rng() % 64 == 0 && chunk.size() > 2100) {
      std::string z(1024, '\x1a');
      z[rng() % 1024] = 'q';
      const std::size_t cut = origin + (s.size() - origin + 1023) / 1024 * 1024;
      if (cut - s.size() + 1024 < chunk.size() - 2) chunk.replace(cut - s.size(), 1024, z);
    }
    const std::size_t before = s.size() > 0 ? s.size() - 1 : 0;  // a CR LF may begin there
    s += chunk;
    const std::size_t last = std::string_view(s).substr(before).rfind("\r\n");
    if (last != std::string_view::npos) origin = before + last + 2;
  }
  // A piece of nothing but Ctrl-Z bytes that came by chance (a Ctrl-Z CR LF
  // at a cut) gets a 'q' at its start: the data must not end early.
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t end = std::min(s.find("\r\n", pos), s.size());
    for (std::size_t at = pos;; at += 1024) {
      if (std::min(at + 1024, end) > at && s.find_first_not_of('\x1a', at) >= std::min(at + 1024, end))
        s[at] = 'q';
      if (at + 1024 >= end) break;
    }
    pos = end + 2;
  }
  return s;
}

// A stand-in for the host's map that cuts the file it maps right after its
// first map (cut_path, at cut_at), as another program might while the
// stretch is searched.
std::string cut_path;
off_t cut_at = -1;
const unsigned char* map_then_cut(int fd, off_t offset, std::size_t length, unsigned char fill) {
  const unsigned char* p = posix_host_calls().map_read(fd, offset, length, fill);
  if (cut_at >= 0 && ::truncate(cut_path.c_str(), std::exchange(cut_at, -1)) != 0) ADD_FAILURE();
  return p;
}
const unsigned char* no_map(int, off_t, std::size_t, unsigned char) { return nullptr; }

// Cut at a page edge in the middle of a line with an occurrence: the search
// finds what it finds in the file as it was cut, its last line without its
// end, and nothing after it.
TEST_F(FastScan, FileCutWhileMappedIsSearchedAsTheCutFile) {
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
    text += "line " + std::to_string(i) + (i % 7 == 0 ? " ab" : "") + " of the text\r\n";
  const std::size_t cut = 1024 * 1024 + 8192;
  const std::string path = dir_.write("cut", text);
  const std::string was_cut = dir_.write("was-cut", text.substr(0, cut));
  for (const char* options : {"", "c", "n", "vc", "l"}) {
    set_search(options, "ab");
    SCOPED_TRACE(options);
    const Outcome reference = run(was_cut, false);
    dir_.write("cut", text);  // whole again
    cut_path = path;
    cut_at = static_cast<off_t>(cut);
    host.map_read = map_then_cut;
    const Outcome fast = run(path, true);
    host.map_read = posix_host_calls().map_read;
    EXPECT_EQ(fast.count, reference.count);
    EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
  }
}

// With one worker, the worker maps its blocks of the ring too and tallies
// them where they lie. The stand-in cuts the file where a worker maps the
// stretch from 4 MiB on that it mapped just before (it took both blocks
// that lie in it, one after the other), 8 KiB into the second block, right
// after it is mapped: the worker's tally then touches pages the file lost,
// and the fault comes on its thread. No other block lies across the cut
// (the blocks claimed after it are read), so the search finds what it finds
// in the file as it was cut.
std::thread::id test_thread;
std::atomic<off_t> worker_mapped{-1};  // the stretch a worker mapped last
std::atomic<off_t> cut_by_worker{-1};  // where, once cut
const unsigned char* map_then_cut_on_worker(int fd, off_t offset, std::size_t length,
                                            unsigned char fill) {
  const unsigned char* p = posix_host_calls().map_read(fd, offset, length, fill);
  if (p == nullptr || std::this_thread::get_id() == test_thread) return p;
  off_t none = -1;
  const off_t cut = offset + (1 << 20) + 8192;
  if (offset >= (4 << 20) && length == (2u << 20) && worker_mapped.exchange(offset) == offset &&
      cut_by_worker.compare_exchange_strong(none, cut) && ::truncate(cut_path.c_str(), cut) != 0)
    ADD_FAILURE();
  return p;
}

TEST_F(FastScan, FileCutUnderAWorkersMappedBlockIsSearchedAsTheCutFile) {
  std::string text;
  for (int i = 0; text.size() < 16 * 1024 * 1024; ++i)
    text += "line " + std::to_string(i) + (i % 7 == 0 ? " ab" : "") + " of the text\r\n";
  test_thread = std::this_thread::get_id();
  const std::string path = dir_.path("cut");
  for (const char* options : {"", "c", "vc", "l"}) {
    SCOPED_TRACE(options);
    set_search(options, "ab");
    Outcome fast;
    // A run where the program takes a block of every stretch cuts nothing:
    // it is run again.
    for (int run_again = 0; run_again < 20 && cut_by_worker.load() < 0; ++run_again) {
      dir_.write("cut", text);
      workers_force(1);
      cut_path = path;
      worker_mapped = -1;
      host.map_read = map_then_cut_on_worker;
      fast = run(path, true);
      workers_force(0);
      host.map_read = posix_host_calls().map_read;
    }
    const off_t cut = cut_by_worker.exchange(-1);
    ASSERT_GE(cut, 0) << "no worker mapped both blocks of a stretch";
    const Outcome reference =
        run(dir_.write("was-cut", text.substr(0, static_cast<std::size_t>(cut))), false);
    EXPECT_EQ(fast.count, reference.count);
    EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
  }
}

class FastScanLong : public FastScan {
 protected:
  // The line-by-line scan over the file's reads, the host's maps refused.
  // The workers are stopped before the host's table is set back: one of
  // them may map a block.
  Outcome read_reference(const std::string& path) {
    host.map_read = no_map;
    const Outcome o = run(path, false);
    workers_force(0);
    host.map_read = posix_host_calls().map_read;
    return o;
  }
};

TEST_F(FastScanLong, BigInputWithoutCrLfAgreesWithTheLineByLineScan) {
  std::string input = big_pieces_input();
  // A word found only near the end: names only goes through every block
  // (those the workers tallied without a selected piece passed over) and
  // stops there.
  input.replace(input.size() - 70000, 12, "Quetzalcoatl");
  const std::string path = dir_.write("big", input);
  for (const char* options : {"n", "nl", "nc"}) {
    set_search(options, "Quetzalcoatl");
    SCOPED_TRACE(options);
    EXPECT_EQ(run(path, true), run(path, false));
  }
  for (const char* options : {"", "l", "lo", "c", "vc", "w", "i", "n", "^$", "ic", "wc", "$c", "vlc"}) {
    set_search(options, "ab");
    SCOPED_TRACE(options);
    Outcome reference = read_reference(path);
    Outcome fast = run(path, true);
    // No piece of nothing but Ctrl-Z bytes ends the data early.
    if (std::string_view(options) == "c") {
      EXPECT_EQ(reference.position, input.size());
    }
    EXPECT_EQ(fast.count, reference.count);
    EXPECT_EQ(fast.position, reference.position);
    EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
  }
}

TEST_F(FastScanLong, BigInputAgreesWithTheLineByLineScan) {
  const std::string path = dir_.write("big", big_input());
  for (const char* options : {"", "l", "lo", "c", "vc", "w", "i", "n", "^$", "ic", "wc", "$c", "vlc"}) {
    set_search(options, "ab");
    SCOPED_TRACE(options);
    Outcome reference = read_reference(path);
    Outcome fast = run(path, true);
    EXPECT_EQ(fast.count, reference.count);
    EXPECT_EQ(fast.position, reference.position);
    EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
  }
}

}  // namespace
}  // namespace litseek
