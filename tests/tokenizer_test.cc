// The command-tail tokenizer: splitting, counting, selecting, the formed
// tail's round trip, and the one-pass walk over a tail of 100,000 names.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "args/tokenizer.h"
#include "io/program.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string text(const BoundedString& s) { return std::string(bounded_view(s)); }

// Joins pieces into one string.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

class TokenizerTest : public test::LitseekTest {
 protected:
  void SetUp() override {
    test::LitseekTest::SetUp();
    saved_ = program_record;
  }
  void TearDown() override {
    // The record must not point into this test's strings once it is gone.
    program_record = saved_;
    test::LitseekTest::TearDown();
  }
  // Records tail as the command tail, with a fresh tokenizer state.
  void use_tail(std::string tail, char quote = '"') {
    tail_ = std::move(tail);
    program_record.tail = tail_.data();
    program_record.tail_length = tail_.size();
    reset_tokenizer_state();
    quote_char = quote;
  }
  static std::vector<std::string> split() {
    std::vector<std::string> got;
    each_arg([&](const BoundedString& a, bool) {
      got.push_back(text(a));
      return Step::go_on;
    });
    return got;
  }

  std::string tail_;
  ProgramRecord saved_;
};

struct SplitCase {
  const char* name;
  std::string_view tail;
  std::vector<std::string> expected;
  char quote = '"';
};

const SplitCase split_cases[] = {
    {"CommaRun", "-i foo a,,b", {"-i", "foo", "a", "", "b"}},
    {"CommaAfterBlank", "a ,b", {"a", "", "b"}},
    {"BlankAfterComma", "a, b", {"a", "b"}},
    {"LeadingComma", ",a", {"", "a"}},
    {"TrailingComma", "a,", {"a"}},
    {"TwoTrailingCommas", "a,,", {"a", ""}},
    {"CommasOnly", ",,", {"", ""}},
    {"BlanksAndTabsOnly", " \t \t ", {}},
    {"Empty", "", {}},
    {"TabSeparates", "a\tb\t\tc", {"a", "b", "c"}},
    {"QuotedBlank", "\"a b\"", {"a b"}},
    {"QuotedJoinsNeighbours", "ab\"c d\"e", {"abc de"}},
    {"QuotedComma", "\"a,b\"", {"a,b"}},
    {"QuotedTab", "\"a\tb\"", {"a\tb"}},
    {"DoubledQuote", "\"a\"\"b\"", {"a\"b"}},
    {"FourQuotes", "\"\"\"\"", {"\""}},
    {"TwoQuotesAlone", "\"\"", {}},
    {"TwoQuotesBlankX", "\"\" x", {"x"}},
    {"TwoQuotesCommaX", "\"\",x", {"", "x"}},
    {"TwoQuotesInside", "a\"\"b", {"ab"}},
    {"EmptyQuotedBetweenCommas", "a,\"\",b", {"a", "", "b"}},
    {"Unterminated", "\"abc", {"abc"}},
    {"UnterminatedAfterDoubled", "\"a\"\"", {"a\""}},
    {"SingleQuoteAtEnd", "a\"", {"a"}},
    {"TextAfterClosingQuote", "\"a\"b c", {"ab", "c"}},
    {"NulIsAnOrdinaryByte", "a\0b c"sv, {"a\0b"s, "c"}},
    {"QuoteOffWithBlank", "\"a b\"", {"\"a", "b\""}, ' '},
    {"OtherQuoteChar", "'a b' \"c", {"a b", "\"c"}, '\''},
};

TEST_F(TokenizerTest, SplitTable) {
  for (const SplitCase& c : split_cases) {
    // Results are the same with and without the blank DOS puts first.
    for (std::string lead : {"", " "}) {
      SCOPED_TRACE(std::string(c.name) + (lead.empty() ? "" : " with leading blank"));
      use_tail(cat({lead, c.tail}), c.quote);
      EXPECT_EQ(split(), c.expected);
      const auto count = static_cast<std::int64_t>(c.expected.size());
      EXPECT_EQ(argc(), count);
      BoundedString got;
      bool cut = true;
      // Descending first (every fetch scans from the start), then ascending
      // (each continues where the one before ended).
      for (std::int64_t n = count; n >= 1; --n) {
        argv(n, got, &cut);
        EXPECT_EQ(text(got), c.expected[n - 1]) << "descending, argument " << n;
        EXPECT_FALSE(cut);
      }
      for (std::int64_t n = 1; n <= count; ++n) {
        argv(n, got);
        EXPECT_EQ(text(got), c.expected[n - 1]) << "ascending, argument " << n;
      }
      for (std::int64_t n : {count + 1, count + 2, std::int64_t{-1}, INT64_MIN}) {
        bounded_assign(got, "junk");
        argv(n, got, &cut);
        EXPECT_EQ(text(got), "") << "argument " << n;
        EXPECT_FALSE(cut);
      }
    }
  }
}

TEST_F(TokenizerTest, LongArgumentsAreCutAndSaySo) {
  struct Row {
    const char* name;
    std::string token;
    std::string kept;
    bool cut;
  };
  const std::string x150(150, 'x');
  const std::string blanks99(99, ' ');
  const Row rows[] = {
      {"Len99", std::string(99, 'a'), std::string(99, 'a'), false},
      {"Len100", std::string(100, 'a'), std::string(100, 'a'), false},
      {"Len101", std::string(101, 'a'), std::string(100, 'a'), true},
      {"Len150", x150, x150.substr(0, 100), true},
      // Quoted blanks and a doubled quote count like any other character.
      {"QuotedLen101", cat({"\"", blanks99, "\"\"b\""}), cat({blanks99, "\""}), true},
      {"QuotedLen100", cat({"\"", blanks99, "\"\"\""}), cat({blanks99, "\""}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    use_tail(cat({" first ", r.token, " next ,"}));
    EXPECT_EQ(argc(), 4);
    BoundedString got;
    bool cut = !r.cut;
    argv(2, got, &cut);
    EXPECT_EQ(text(got), r.kept);
    EXPECT_EQ(cut, r.cut);
    // The argument after it starts afresh.
    for (std::int64_t n : {1, 3, 4}) {
      argv(n, got, &cut);
      EXPECT_FALSE(cut) << n;
    }
    argv(3, got);
    EXPECT_EQ(text(got), "next");
    std::vector<bool> cuts;
    each_arg([&](const BoundedString&, bool c) {
      cuts.push_back(c);
      return Step::go_on;
    });
    EXPECT_EQ(cuts, (std::vector<bool>{false, r.cut, false, false}));
  }
}

TEST_F(TokenizerTest, EachArgStopsWhereTheBodySays) {
  use_tail(" a b c d");
  std::vector<std::string> got;
  each_arg([&](const BoundedString& a, bool) {
    got.push_back(text(a));
    return got.size() == 2 ? Step::stop : Step::go_on;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // Nothing past the stop was read: "b" ends at the blank after it, the
  // fifth character.
  EXPECT_EQ(tokenizer_chars_read, 5u);
}

TEST_F(TokenizerTest, CountIsTakenOnceUnderTheQuoteOfThatMoment) {
  use_tail(" \"a b\" c");
  EXPECT_EQ(argc_cache, -1);
  EXPECT_EQ(argc(), 2);
  const auto read = tokenizer_chars_read;
  quote_char = ' ';  // too late: the count stays
  EXPECT_EQ(argc(), 2);
  EXPECT_EQ(argc_cache, 2);
  EXPECT_EQ(tokenizer_chars_read, read);
}

TEST_F(TokenizerTest, ResumeFollowsQuoteAndTail) {
  use_tail(" \"a b\" c d");
  BoundedString got;
  argv(1, got);
  EXPECT_EQ(text(got), "a b");
  // Under another quote character the tail splits differently from the
  // start; no position remembered under '"' may be used.
  quote_char = ' ';
  argv(2, got);
  EXPECT_EQ(text(got), "b\"");
  argv(3, got);
  EXPECT_EQ(text(got), "c");
  // Another tail: its own arguments, from its start.
  std::string other = " p,q r";
  program_record.tail = other.data();
  program_record.tail_length = other.size();
  argv(4, got);
  EXPECT_EQ(text(got), "");
  argv(3, got);
  EXPECT_EQ(text(got), "r");
}

TEST_F(TokenizerTest, AscendingFetchesReadTheTailOnce) {
  // A shell expands *.txt into this many names; a rescan from the start for
  // each would read the tail 100,000 times over.
  constexpr int names = 100000;
  std::vector<std::string> storage;
  storage.reserve(names);
  for (int i = 0; i < names; ++i)
    storage.push_back(i % 1000 == 7   ? ""
                      : i % 1000 == 9 ? cat({"a b", std::to_string(i)})
                                      : cat({"f", std::to_string(i), ".txt"}));
  std::vector<std::string_view> arguments(storage.begin(), storage.end());
  use_tail(form_command_tail(arguments));
  ASSERT_EQ(argc(), names);
  BoundedString got;
  int wrong = 0;
  for (std::int64_t n = 1; n <= argc(); ++n) {
    argv(n, got);
    if (bounded_view(got) != storage[n - 1]) ++wrong;
  }
  argv(names + 1, got);
  EXPECT_EQ(got.length, 0);
  EXPECT_EQ(wrong, 0);
  // One pass for the count, one for the fetches.
  EXPECT_LE(tokenizer_chars_read, 2 * program_record.tail_length);

  // A fetch below the last one scans from the start again, and still gives
  // the right argument.
  argv(10, got);
  EXPECT_EQ(text(got), storage[9]);
}

// Tails of blanks, TABs, commas, quotes and runs of every length around
// the cut, under quote characters that are a letter, a separator or none:
// the count and ascending fetches give what one split gives, cut where it
// cuts, and each reads every character of the tail once.
TEST_F(TokenizerTest, AscendingFetchesAgreeWithTheSplit) {
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char pieces[] = {' ', '\t', ',', '"', 'a', 'b', '\0'};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string tail;
    const std::uint32_t parts = 1 + next(12);
    for (std::uint32_t p = 0; p < parts; ++p) {
      if (next(4) == 0) {
        tail.append(98 + next(5), 'x');  // 98 to 102 characters
      } else {
        const std::uint32_t n = 1 + next(4);
        for (std::uint32_t k = 0; k < n; ++k) tail.push_back(pieces[next(sizeof pieces)]);
      }
    }
    const char quotes[] = {'"', ' ', ',', 'a'};
    use_tail(tail, quotes[next(sizeof quotes)]);
    const std::int64_t count = argc();
    EXPECT_EQ(tokenizer_chars_read, tail.size()) << "the count reads the tail once";
    std::vector<std::string> expected;
    std::vector<bool> expected_cuts;
    each_arg([&](const BoundedString& a, bool c) {
      expected.push_back(text(a));
      expected_cuts.push_back(c);
      return Step::go_on;
    });
    ASSERT_EQ(count, static_cast<std::int64_t>(expected.size()));
    tokenizer_chars_read = 0;
    BoundedString got;
    for (std::int64_t n = 1; n <= count + 1; ++n) {
      bool cut = n > count;
      argv(n, got, &cut);
      if (n > count) {
        EXPECT_EQ(got.length, 0);
        EXPECT_FALSE(cut);
      } else {
        EXPECT_EQ(text(got), expected[n - 1]) << n;
        EXPECT_EQ(cut, expected_cuts[n - 1]) << n;
      }
    }
    EXPECT_EQ(tokenizer_chars_read, tail.size());
  }
}

TEST_F(TokenizerTest, ArgsGivesTheWholeTail) {
  for (std::string tail : {""s, " -i foo \"a b\",,"s, cat({" ", std::string(200000, 'z'), "\t"})}) {
    use_tail(tail);
    std::string got = "junk";
    args(got);
    EXPECT_EQ(got, tail);
  }
}

struct RoundTripCase {
  const char* name;
  std::vector<std::string> arguments;
};

const RoundTripCase round_trip_cases[] = {
    {"Plain", {"-i", "foo", "*.txt"}},
    {"None", {}},
    {"Blank", {"a b", " lead", "trail "}},
    {"Comma", {"a,b", ",", ",,"}},
    {"Quotes", {"say \"hi\"", "\"", "\"\"", "a\"b"}},
    {"Tab", {"\t", "a\tb"}},
    {"Empty", {""}},
    {"EmptyAmongOthers", {"", "a", "", "", "b", ""}},
    {"BlankOnly", {" ", "   "}},
    {"Mixed", {"-n", "x, \"y\"\t z", "", "dir/*.c"}},
};

TEST_F(TokenizerTest, FormedTailRoundTrips) {
  for (const RoundTripCase& c : round_trip_cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    use_tail(form_command_tail(views));
    EXPECT_EQ(split(), c.arguments);
    EXPECT_EQ(argc(), static_cast<std::int64_t>(c.arguments.size()));
  }
}

// Start-up through the layer: argument 0 is the program path from DOS 3 on,
// and empty before.
TEST_F(TokenizerTest, ProgramPathDependsOnDosVersion) {
  struct Row {
    const char* name;
    int (*version)();
    std::string path;
  };
  const std::string long_path = cat({"/", std::string(120, 'p')});
  const Row rows[] = {
      {"Dos5", [] { return 5; }, "/usr/bin/litseek"},
      {"Dos3", [] { return 3; }, "/usr/bin/litseek"},
      {"Dos2", [] { return 2; }, ""},
      {"Dos5LongPath", [] { return 5; }, long_path},
  };
  const BreakVector before = dos_get_break_vector();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::LitseekTest::SetUp();
    host.dos_version = r.version;
    std::string program = r.path.empty() ? "/usr/bin/litseek" : r.path;
    std::string a1 = "a b", a2 = "";
    char* process_argv[] = {program.data(), a1.data(), a2.data(), nullptr};
    start_up(3, process_argv);
    dos_set_break_vector(before);
    quote_char = '"';
    BoundedString got;
    bool cut = false;
    argv(0, got, &cut);
    EXPECT_EQ(text(got), r.path.substr(0, 100));
    EXPECT_EQ(cut, r.path.size() > 100);
    EXPECT_EQ(argc(), 2);
    argv(1, got);
    EXPECT_EQ(text(got), "a b");
  }
}

}  // namespace
}  // namespace litseek
