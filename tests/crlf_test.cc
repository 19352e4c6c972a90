// Where a CR LF ends a line: the first and the last LF after a CR in a
// span, which the read-ahead, the block tallies and the piece counter all
// find through these two.
#include "base/crlf.h"

#include <string_view>

#include <gtest/gtest.h>

namespace litseek {
namespace {

using namespace std::string_view_literals;

struct SpanCase {
  const char* name;
  std::string_view text;
  std::size_t from, n;
  std::size_t first, last;  // n for none
};

const SpanCase span_cases[] = {
    {"Empty", "", 1, 0, 0, 0},
    {"OneByte", "\n", 1, 1, 1, 1},
    {"OneCrLf", "a\r\nb", 1, 4, 2, 2},
    {"LoneLfsAndCrs", "\n\r\ra\nb\r", 1, 7, 7, 7},
    {"LfAtFromAfterACrBeforeIt", "\r\nx\r\n", 1, 5, 1, 4},
    {"CrBeforeFromStillCounts", "a\r\nb", 2, 4, 2, 2},
    {"FromPastTheLf", "a\r\nb\r\n", 3, 6, 5, 5},
    {"LfAtTheEndIsOutside", "a\r\nb\r\n", 1, 5, 2, 2},
    {"CrAtTheEndEndsNothing", "a\r\nb\r", 1, 5, 2, 2},
    {"SeveralAmongLoneLfs", "\n\r\n\n\r\n\na\r\n\n"sv, 1, 11, 2, 9},
    {"NulAndCtrlZAreOrdinary", "\0\r\n\x1a\r\n"sv, 1, 6, 2, 5},
};

TEST(Crlf, FirstAndLastLfAfterACr) {
  for (const SpanCase& c : span_cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const unsigned char*>(c.text.data());
    EXPECT_EQ(lf_after_cr(data, c.from, c.n), c.first);
    EXPECT_EQ(last_lf_after_cr(data, c.from, c.n), c.last);
  }
}

}  // namespace
}  // namespace litseek
