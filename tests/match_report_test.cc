#include "core/match_report.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/driver.h"
#include "core/line_matcher.h"
#include "core/options.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "testutil.h"

namespace litseek {
namespace {

using namespace std::string_view_literals;
using test::LitseekTest;

// report_line with standard output set up as start-up does and every host
// write recorded; the scan state is filled in by hand.
class MatchReport : public LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    test::start_recorded_scan();
    bounded_assign(name_, "a.txt");
    // Line 12 of a.txt, 'see here', beginning at file offset 262.
    set_line("see here", 12, 262);
  }

  void set_line(std::string_view text, std::uint64_t number, std::uint64_t start) {
    std::memcpy(LineBuffer, text.data(), text.size());
    scan.name = &name_;
    scan.line_number = number;
    scan.line_length = static_cast<std::int16_t>(text.size());
    scan.line_start = start;
  }

  static void set_options(std::string_view letters) {
    search_options = SearchOptions{};
    for (char c : letters) {
      if (c == 'l') search_options.line_numbers = 1;
      if (c == 'o') search_options.show_offsets = 1;
      if (c == 'n') search_options.names_only = 1;
      if (c == 'c') search_options.count_only = 1;
      if (c == 'v') search_options.invert = 1;
    }
  }

  // What reached the host on file 1, standard output being flushed first.
  static std::string written() {
    fflush(std_out);
    return test::take_written(1);
  }

  BoundedString name_;
};

struct LayoutCase {
  const char* options;
  std::string_view report;
  Step step;
};

const LayoutCase layout_cases[] = {
    {"", "a.txt see here\r\n", Step::go_on},
    {"l", "a.txt(12) see here\r\n", Step::go_on},
    {"o", "a.txt(#10A)\r\n", Step::go_on},  // 262 + 4
    {"lo", "a.txt(12)(#10A)\r\n", Step::go_on},
    {"v", "a.txt see here\r\n", Step::go_on},
    {"n", "a.txt\r\n", Step::stop},
    {"nl", "a.txt\r\n", Step::stop},
    {"no", "a.txt\r\n", Step::stop},
    {"nlo", "a.txt\r\n", Step::stop},
    {"c", "", Step::go_on},
    {"cl", "", Step::go_on},
    {"co", "", Step::go_on},
    {"cn", "", Step::go_on},  // the count wins: no name, no early end
    {"clon", "", Step::go_on},
};

TEST_F(MatchReport, EveryLayout) {
  for (const LayoutCase& c : layout_cases) {
    SCOPED_TRACE(std::string("options '") + c.options + "'");
    set_options(c.options);
    match_count = 0;
    EXPECT_EQ(report_line(4), c.step);
    EXPECT_EQ(written(), c.report);
    EXPECT_EQ(match_count, 1u);
  }
}

TEST_F(MatchReport, LineBytesGoOutAsRead) {
  set_options("l");
  set_line("a\0b\rc\xe9\xff"sv, 3, 0);
  EXPECT_EQ(report_line(0), Step::go_on);
  EXPECT_EQ(written(), "a.txt(3) a\0b\rc\xe9\xff\r\n"sv);
  set_line("", 4, 0);  // an empty line: the blank, then the line end
  EXPECT_EQ(report_line(0), Step::go_on);
  EXPECT_EQ(written(), "a.txt(4) \r\n");
  set_options("");
  set_line("ABC", 5, 0);  // with ignore case the text is still not mapped
  search_options.ignore_case = 1;
  EXPECT_EQ(report_line(0), Step::go_on);
  EXPECT_EQ(written(), "a.txt ABC\r\n");
}

// A report line goes into the pending 512-byte block where it fits without
// filling it, and through the block's write where it does not: lines of
// every length around the room left, the ones that fill the block exactly,
// and lines of a whole piece give the same bytes either way, and a block
// that fills goes out at once.
TEST_F(MatchReport, LinesAcrossTheBlockEnd) {
  for (const char* options : {"", "l"}) {
    SCOPED_TRACE(std::string("options '") + options + "'");
    set_options(options);
    std::string expected;
    std::uint64_t number = 1;
    for (std::size_t length : {0, 1, 2, 490, 491, 492, 493, 494, 495, 496, 497, 498, 499, 500,
                               501, 509, 510, 511, 512, 513, 1, 1023, 1024, 3, 250, 251, 252}) {
      std::string text(length, 'x');
      for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + number) % 26);
      set_line(text, number * 9973, 0);
      EXPECT_EQ(report_line(0), Step::go_on);
      expected += "a.txt";
      if (*options == 'l') {
        expected += '(';
        expected += std::to_string(number * 9973);
        expected += ')';
      }
      expected += ' ';
      expected += text;
      expected += "\r\n";
      // A block goes to the host as soon as it is full, not at the next write.
      EXPECT_EQ(test::written_to(1).size(), expected.size() / 512 * 512) << "line " << number;
      ++number;
    }
    EXPECT_EQ(written(), expected);
  }
}

TEST_F(MatchReport, WideNumbers) {
  set_options("lo");
  set_line("x", 70000, 0x123456789ull);
  EXPECT_EQ(report_line(0x10), Step::go_on);
  EXPECT_EQ(written(), "a.txt(70000)(#123456799)\r\n");
  set_line("x", 1, 0);
  EXPECT_EQ(report_line(0), Step::go_on);
  EXPECT_EQ(written(), "a.txt(1)(#0)\r\n");
  set_options("c");
  match_count = 65535;
  EXPECT_EQ(report_line(0), Step::go_on);
  EXPECT_EQ(match_count, 65536u);
}

TEST_F(MatchReport, StandardInputLabel) {
  set_options("l");
  scan.name = &stdin_label;
  EXPECT_EQ(report_line(4), Step::go_on);
  EXPECT_EQ(written(), "<stdin>(12) see here\r\n");
  EXPECT_EQ(stdin_label.length, 7);
}

}  // namespace
}  // namespace litseek
