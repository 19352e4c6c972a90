// The whole-buffer search against the line-by-line scan, which is the
// reference: on inputs rich in CR, LF, Ctrl-Z, NUL and lines around 1024
// bytes, every option set must give the same bytes, the same count and the
// same final DOS position.
#include "core/fast_scan.h"

#include <cstring>
#include <random>
#include <string>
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

TEST_F(FastScan, AgreesWithTheLineByLineScan) {
  const char* const option_sets[] = {"",   "i",  "w",  "^",  "$",   "l",  "o",  "c",
                                     "vc", "n",  "nc", "lo", "iw",  "^$", "il", "wl",
                                     "vcl", "nl", "io", "vci"};
  // "\nc" and "\r\n" begin where a line ends: at the LF or the CR of its
  // terminator.
  const char* const patterns[] = {"ab", "abc", "b", "a\rb", "AB", "x", "ab ab", "ba",
                                  "\xe9", "cdc", "d", "abab", "\nc", "\r\n"};
  std::mt19937 rng(20261222);
  int cases = 0, differences = 0;
  for (int round = 0; round < 300; ++round) {
    std::string input = random_input(rng);
    std::string path = dir_.write("in" + std::to_string(round % 4), input);
    for (const char* options : option_sets) {
      const char* text = patterns[std::uniform_int_distribution<int>(0, 13)(rng)];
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

// A block's tally, where it is made, against the line-by-line scan of the
// lines it covers (a file of exactly those lines): the same selected lines
// and, where the count needs them, the same line pieces; for a run that
// prints, a list from which the report lines come out as the scan prints
// them. Blocks are cut anywhere in inputs rich in the reader's edge cases;
// those the tally leaves to the search are many, and so are those it counts.
TEST_F(FastScan, BlockTallyCountsAsTheLineByLineScan) {
  std::mt19937 rng(2024);
  int counted = 0, declined = 0;
  for (int round = 0; round < 12; ++round) {
    std::string input;
    while (input.size() < 20000) {
      std::string piece = random_input(rng);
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
          tally_block(&s, reinterpret_cast<const unsigned char*>(input.data() + a), n, &t,
                      list.data());
          if (!t.ok) {
            ++declined;
            continue;
          }
          ++counted;
          SCOPED_TRACE(::testing::Message() << "round " << round << " options " << options
                                            << " pattern '" << text << "' block " << a << "+" << n);
          ASSERT_LT(t.from, t.to);
          ASSERT_LE(t.to, n);
          const std::string lines = input.substr(a + t.from, t.to - t.from);
          ASSERT_EQ(lines.substr(lines.size() - 2), "\r\n");
          ASSERT_EQ(input.substr(a + t.from - 2, 2), "\r\n");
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
}

class FastScanLong : public FastScan {};

TEST_F(FastScanLong, BigInputAgreesWithTheLineByLineScan) {
  const std::string path = dir_.write("big", big_input());
  for (const char* options : {"", "l", "lo", "c", "vc", "w", "i", "n", "^$", "ic", "wc", "$c", "vlc"}) {
    set_search(options, "ab");
    SCOPED_TRACE(options);
    Outcome reference = run(path, false);
    Outcome fast = run(path, true);
    EXPECT_EQ(fast.count, reference.count);
    EXPECT_EQ(fast.position, reference.position);
    EXPECT_TRUE(fast.output == reference.output) << "the outputs differ";
  }
}

}  // namespace
}  // namespace litseek
