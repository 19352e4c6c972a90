// Where a CR LF ends a line in a span: the first LF after a CR, and just
// after the last CR LF, which the read-ahead, the whole-buffer search, the
// block tallies and the piece counter all find through these two.
#include "base/crlf.h"

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace litseek {
namespace {

using namespace std::string_view_literals;

struct SpanCase {
  const char* name;
  std::string_view text;
  std::size_t from, n;
  std::size_t expected;
};

// lf_after_cr(data, from, n): n for none.
const SpanCase first_cases[] = {
    {"Empty", "", 1, 0, 0},
    {"LoneLf", "\n", 1, 1, 1},
    {"OneCrLf", "a\r\nb", 1, 4, 2},
    {"LoneLfsAndCrs", "\n\r\ra\nb\r", 1, 7, 7},
    {"LfAtFromAfterTheCrBeforeIt", "\r\nx\r\n", 1, 5, 1},
    {"FromPastTheFirst", "a\r\nb\r\n", 3, 6, 5},
    {"LfAtNIsOutside", "a\r\n", 1, 2, 2},
    {"AfterLoneLfs", "\n\n\r\r\n"sv, 1, 5, 4},
    {"NulAndCtrlZAreOrdinary", "\0\x1a\r\n"sv, 1, 4, 3},
};

// after_last_crlf(data, from, n): from for none; the CR at from or later.
const SpanCase last_cases[] = {
    {"Empty", "", 0, 0, 0},
    {"OneCrLf", "a\r\nb", 0, 4, 3},
    {"LoneLfsAndCrs", "\n\r\ra\nb\r", 0, 7, 0},
    {"AtTheEnd", "\r\nx\r\n", 0, 5, 5},
    {"LfAtNIsOutside", "\r\nx\r\n", 0, 4, 2},
    {"CrBeforeFromIsOutside", "a\r\nb", 2, 4, 2},
    {"CrAtFrom", "a\r\nb", 1, 4, 3},
    {"LastAmongLoneLfs", "\n\r\n\n\r\n\na\r\n\n"sv, 0, 11, 10},
    {"NulAndCtrlZAreOrdinary", "\0\r\n\x1a\r\n\x1a"sv, 0, 7, 6},
};

TEST(Crlf, FirstLfAfterACr) {
  for (const SpanCase& c : first_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lf_after_cr(reinterpret_cast<const unsigned char*>(c.text.data()), c.from, c.n),
              c.expected);
  }
}

TEST(Crlf, JustAfterTheLastCrLf) {
  for (const SpanCase& c : last_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after_last_crlf(reinterpret_cast<const unsigned char*>(c.text.data()), c.from, c.n),
              c.expected);
  }
}

// Both against a naive search, on spans rich in lone CR and LF bytes (as
// binary bytes are) long enough for the steps of 16, 64 and 128 pairs, from
// every start; in a round in three the CR LF pairs are few, so that the
// search from the end passes over whole steps before it finds one.
TEST(Crlf, AgreeWithANaiveSearchOnLoneCrsAndLfs) {
  std::mt19937 rng(13);
  for (int round = 0; round < 400; ++round) {
    std::string text(rng() % (round % 3 == 2 ? 700 : 200), 'x');
    for (char& c : text) c = "\r\n\rxx\x1a"[rng() % (round % 2 ? 6 : 3)];
    if (round % 3 == 2) {
      for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\r' && text[i + 1] == '\n' && rng() % 8 != 0) text[i + 1] = 'x';
    }
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t from = 0; from <= n; ++from) {
      std::size_t last = from;
      for (std::size_t i = from; i + 1 < n; ++i)
        if (text[i] == '\r' && text[i + 1] == '\n') last = i + 2;
      ASSERT_EQ(after_last_crlf(data, from, n), last) << text.size() << " from " << from;
      if (from == 0) continue;
      std::size_t first = n;
      for (std::size_t i = from; i < n && first == n; ++i)
        if (text[i] == '\n' && text[i - 1] == '\r') first = i;
      ASSERT_EQ(lf_after_cr(data, from, n), first) << text.size() << " from " << from;
    }
  }
}

}  // namespace
}  // namespace litseek
