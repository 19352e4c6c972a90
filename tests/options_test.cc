// Options: the letters, the set-up of a run from the command tail, and the
// banner with its NO(C) switch. The usage text and its exit status are
// checked through the binary (e2e/options_test.cc).
#include <string>
#include <string_view>
#include <vector>

#include "args/tokenizer.h"
#include "core/match_report.h"
#include "core/options.h"
#include "core/prepared_search.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "base/text.h"
#include "testutil.h"
#include "version.h"

namespace litseek {
namespace {

std::string text(const BoundedString& s) { return std::string(bounded_view(s)); }

// The environment the host hands the gate, for the NO(C) cases.
std::vector<std::string> env_strings;
std::vector<char*> env_pointers;
char** fake_environment() { return env_pointers.data(); }

class OptionsTest : public test::LitseekTest {
 protected:
  // The base set-up puts the posix host back and clears the log, so the recording write and the
  // fake environment are installed after it.
  void SetUp() override {
    test::LitseekTest::SetUp();
    saved_ = program_record;
    finit();  // file numbers 0 to 2, as start-up leaves them
    test::record_writes();
    use_environment({});
  }
  void TearDown() override {
    program_record = saved_;
    test::LitseekTest::TearDown();
  }
  // The record keeps a bare pointer into tail_, so tail_ has to stay unchanged until the parse is
  // over. The tokenizer is reset so that it reads the new tail from its start.
  void use_tail(std::string tail) {
    tail_ = std::move(tail);
    program_record.tail = tail_.data();
    program_record.tail_length = tail_.size();
    reset_tokenizer_state();
  }
  // The strings are stored first and their pointers taken after, since a moved short string
  // changes its address. The list ends in a null pointer, like environ; no entries give a list of
  // just that null.
  static void use_environment(std::vector<std::string> entries) {
    env_strings = std::move(entries);
    env_pointers.clear();
    for (std::string& e : env_strings) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    host.environment = fake_environment;
  }
  static bool stdout_buffered() { return (file_table[std_out].mode & mode_buffered) != 0; }

  std::string tail_;
  ProgramRecord saved_;
};

using Flag = std::uint8_t SearchOptions::*;
// flags_set sees only what is listed here, so a new flag has to be added or the checks for stray
// flags miss it.
constexpr Flag all_flags[] = {
    &SearchOptions::ignore_case,   &SearchOptions::invert,       &SearchOptions::line_numbers,
    &SearchOptions::show_offsets,  &SearchOptions::count_only,   &SearchOptions::names_only,
    &SearchOptions::at_line_start, &SearchOptions::at_line_end,  &SearchOptions::recursive,
    &SearchOptions::whole_word,
};
// Sums the values and does not just count the nonzero ones: a flag that reached 2 would make the
// total too high.
int flags_set() {
  int n = 0;
  for (Flag f : all_flags) n += search_options.*f;
  return n;
}

TEST_F(OptionsTest, EachLetterSetsItsFlagInEitherCase) {
  struct Row {
    char letter;
    Flag flag;
  };
  const Row rows[] = {
      {'i', &SearchOptions::ignore_case},   {'v', &SearchOptions::invert},
      {'l', &SearchOptions::line_numbers},  {'o', &SearchOptions::show_offsets},
      {'c', &SearchOptions::count_only},    {'n', &SearchOptions::names_only},
      {'^', &SearchOptions::at_line_start}, {'$', &SearchOptions::at_line_end},
      {'r', &SearchOptions::recursive},     {'w', &SearchOptions::whole_word},
  };
  for (const Row& r : rows) {
    for (char ch : {r.letter, upcase_char(r.letter)}) {
      SCOPED_TRACE(std::string(1, ch));
      search_options = SearchOptions{};
      // Given twice, because a letter that toggled would leave 0 and one that counted would leave
      // 2, and both fail the check for 1.
      apply_option_letter(ch);
      apply_option_letter(ch);
      EXPECT_EQ(search_options.*r.flag, 1);
      EXPECT_EQ(flags_set(), 1);
    }
  }
  // No letter clears a flag.
  search_options = SearchOptions{};
  for (const Row& r : rows) apply_option_letter(r.letter);
  for (const Row& r : rows) apply_option_letter(upcase_char(r.letter));
  EXPECT_EQ(flags_set(), 10);
}

TEST_F(OptionsTest, OtherCharactersAreIgnored) {
  const bool buffered = stdout_buffered();
  // The letters u and b are absent because they change the buffering, which is checked here too.
  // The list holds a NUL byte, so its length comes from sizeof, less the closing NUL, and not from
  // a search for the end.
  static constexpr char others[] = "-/xyzaAdDeEfFgGhHjJkKmMpPqQsStTxXyYzZ019 @#.,\t\0\x80\xff";
  for (char ch : std::string_view(others, sizeof others - 1)) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(ch)));
    apply_option_letter(ch);
    EXPECT_EQ(flags_set(), 0);
    EXPECT_EQ(stdout_buffered(), buffered);
  }
}

TEST_F(OptionsTest, BufferLettersActAtOnceAndTheLaterWins) {
  struct Row {
    const char* letters;
    bool buffered;
  };
  // The last letter decides: in "ub" u turns buffering off and b turns it on again, and "bub" ends
  // buffered whatever came before its last letter.
  const Row rows[] = {{"ub", true}, {"bu", false}, {"u", false}, {"b", true},
                      {"UbU", false}, {"uB", true}, {"bub", true}};
  for (const Row& r : rows) {
    // Each row runs from both states; from one alone, letters that did nothing would pass whenever
    // the start equalled the expected end.
    for (bool start : {false, true}) {
      SCOPED_TRACE(std::string(r.letters) + (start ? " from buffered" : " from unbuffered"));
      if (start)
        make_buffered(std_out);
      else
        make_unbuffered(std_out);
      ASSERT_EQ(stdout_buffered(), start);
      for (const char* p = r.letters; *p != '\0'; ++p) apply_option_letter(*p);
      EXPECT_EQ(stdout_buffered(), r.buffered);
      EXPECT_EQ(flags_set(), 0);
    }
  }
}

TEST_F(OptionsTest, SwitchCharacter) {
  EXPECT_TRUE(is_switch_char('-'));
  EXPECT_FALSE(is_switch_char('/'));
  switch_character = '/';
  EXPECT_TRUE(is_switch_char('-'));
  EXPECT_TRUE(is_switch_char('/'));
  EXPECT_FALSE(is_switch_char('\\'));
}

// One command tail and what the parse should leave. Arguments count from 1, so pattern_index is 2
// when the first argument held options and 1 when it was the pattern itself.
struct ParseCase {
  const char* name;
  std::string tail;
  char switch_char;
  std::string pattern;
  std::int64_t pattern_index;
  std::int64_t argument_count;
  const char* walker_flags;
  int flags;  // how many option flags end up set
};

// In " -i foo a b" the first of four arguments holds options, so the pattern is number 2, in upper
// case because of the i. A dash alone counts as options without letters, which lets "-n" be the
// pattern after it. The lone comma gives an empty first argument that is the pattern, number 1 of
// 2, while the quoted empty one is not counted and x becomes number 1 of 1.
const ParseCase parse_cases[] = {
    {"OptionsThenPattern", " -i foo a b", '-', "FOO", 2, 4, "n", 1},
    {"UpperI", " -I foo", '-', "FOO", 2, 2, "n", 1},
    {"NoOptions", " foo a", '-', "foo", 1, 2, "n", 0},
    {"UnknownLetters", " -xyz bar f", '-', "bar", 2, 3, "n", 0},
    {"DashAloneThenDashPattern", " - -n", '-', "-n", 2, 2, "n", 0},
    {"OnlyFirstHoldsOptions", " -i -n x", '-', "-N", 2, 3, "n", 1},
    {"LaterDashIsAFile", " ab -n", '-', "ab", 1, 2, "n", 0},
    {"EmptyFirstIsThePattern", " , x", '-', "", 1, 2, "n", 0},
    {"EmptyQuotedFirst", " \"\" x", '-', "x", 1, 1, "n", 0},
    {"Recursive", " -r x", '-', "x", 2, 2, "nR", 1},
    {"RecursiveUpperWithOthers", " -lRc x d", '-', "x", 2, 3, "nR", 3},
    {"SlashIsAPatternUnderDash", " /i foo", '-', "/i", 1, 2, "n", 0},
    {"SlashOpensOptionsUnderSlash", " /i foo", '/', "FOO", 2, 2, "n", 1},
    {"QuotedPattern", " -l \"a b\" f", '-', "a b", 2, 3, "n", 1},
    {"CutPatternKeepsItsFirst100", " " + std::string(150, 'x') + " f", '-', std::string(100, 'x'),
     1, 2, "n", 0},
};

TEST_F(OptionsTest, ParseCommandLineTable) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a clean state. The base version is called, not the fixture's own, so
    // saved_ keeps the record taken before the first row.
    test::LitseekTest::SetUp();
    finit();
    test::record_writes();
    use_environment({"NO(C)=1"});
    switch_character = c.switch_char;
    use_tail(c.tail);
    match_count = 7;
    parse_command_line();
    EXPECT_EQ(match_count, 0u);
    EXPECT_EQ(quote_char, '"');
    EXPECT_EQ(text(prepared_search().pattern), c.pattern);  // as compared
    EXPECT_EQ(pattern_index, c.pattern_index);
    EXPECT_EQ(argument_count, c.argument_count);
    // This holds without files too: for " -I foo" it is 3 with only 2 arguments, so an index above
    // argument_count means that no file was named.
    EXPECT_EQ(first_file_index, c.pattern_index + 1);
    EXPECT_EQ(text(walker_flags), c.walker_flags);
    EXPECT_EQ(flags_set(), c.flags);
    EXPECT_FALSE(banner_pending);
    EXPECT_EQ(test::written_to(2), "");
  }
}

TEST_F(OptionsTest, ParseWritesTheBannerOnceAtTheEnd) {
  use_tail(" -c x");
  parse_command_line();
  EXPECT_EQ(search_options.count_only, 1);
  const std::string line = text(banner_title) + text(banner_text) + "\r\n";
  EXPECT_EQ(test::written_to(2), line);
  EXPECT_TRUE(banner_written);
  show_banner(banner_title);
  EXPECT_EQ(test::written_to(2), line);
}

TEST_F(OptionsTest, BannerTextsHaveTheirLengths) {
  // These pin the exact sizes: the banner comes to 5 + 69 = 74 characters. New wording or a
  // version string of another length has to be matched here.
  EXPECT_EQ(banner_title.length, 5);
  EXPECT_EQ(banner_text.length, 69);
  EXPECT_EQ(notice_line_1_pieces[0].length, 35);
  EXPECT_EQ(notice_line_1_pieces[1].length, 33);
  EXPECT_EQ(notice_line_1_pieces[2].length, 1);
  EXPECT_EQ(notice_line_2.length, 75);
  // The line names the program and this build's version.
  const std::string banner = text(banner_title) + text(banner_text);
  EXPECT_NE(banner.find("litseek " LITSEEK_VERSION), std::string::npos) << banner;
  EXPECT_NE(text(notice_line_2).find("NO(C)"), std::string::npos);
  // One printable line each: nothing that would break it or hide in it.
  for (const BoundedString* s : {&banner_title, &banner_text, &notice_line_1_pieces[0],
                                 &notice_line_1_pieces[1], &notice_line_1_pieces[2],
                                 &notice_line_2})
    for (char ch : bounded_view(*s)) EXPECT_TRUE(ch >= ' ' && ch <= '~') << text(*s);
}

struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  bool banner;
};

// In this table the banner is silenced just by an entry named exactly NO(C), in capitals, with at
// least one character after the equals sign. The value itself does not matter, so 0 and a single
// blank silence it as well.
const EnvCase env_cases[] = {
    {"Absent", {}, true},
    {"Empty", {"NO(C)="}, true},
    {"Set", {"NO(C)=1"}, false},
    {"ValueNotRead", {"NO(C)=0"}, false},
    {"BlankValue", {"NO(C)= "}, false},
    {"AmongOthers", {"A=1", "NO(C)=yes", "B="}, false},
    {"LowerCase", {"no(c)=1"}, true},
    {"LongerName", {"NO(C)X=1"}, true},
    {"NameWithBlank", {"NO(C) =1"}, true},
    {"PrefixedName", {"XNO(C)=1"}, true},
    {"NoEqualsSign", {"NO(C)"}, true},
    {"ShorterName", {"NO(C=1", "NO=1"}, true},
};

TEST_F(OptionsTest, BannerFollowsNoC) {
  const std::string line = text(banner_title) + text(banner_text) + "\r\n";
  for (const EnvCase& c : env_cases) {
    SCOPED_TRACE(c.name);
    test::LitseekTest::SetUp();
    finit();
    test::record_writes();
    use_environment(c.env);
    show_banner(banner_title);
    EXPECT_FALSE(banner_pending);
    EXPECT_EQ(banner_written, c.banner);
    EXPECT_EQ(test::written_to(2), c.banner ? line : "");
    // Pending is cleared by the first call, written or not.
    use_environment({});
    show_banner(banner_title);
    EXPECT_EQ(test::written_to(2), c.banner ? line : "");
  }
}

TEST_F(OptionsTest, NoticeBringsTheBannerLineOnlyWhenNotYetWritten) {
  const std::string line = text(banner_title) + text(banner_text) + "\r\n";
  const std::string notice = text(notice_line_1_pieces[0]) + text(notice_line_1_pieces[1]) +
                             text(notice_line_1_pieces[2]) + "\r\n" + text(notice_line_2) + "\r\n";
  // Unsilenced, the output is banner, usage, notice. With NO(C)=1 show_banner writes nothing, so
  // the usage line comes first and show_notice then puts the banner line before its own text, in
  // spite of the switch.
  for (bool silenced : {false, true}) {
    SCOPED_TRACE(silenced ? "NO(C)=1" : "no NO(C)");
    test::LitseekTest::SetUp();
    finit();
    test::record_writes();
    use_environment(silenced ? std::vector<std::string>{"NO(C)=1"} : std::vector<std::string>{});
    BoundedString usage_line;
    bounded_assign(usage_line, "Form: a usage line");
    show_banner(banner_title);
    print_usage_line(usage_line);
    show_notice(banner_title);
    const std::string usage = "Form: a usage line\r\n";
    EXPECT_EQ(test::written_to(2), silenced ? usage + line + notice : line + usage + notice);
    // The notice may come again; the banner line never does.
    show_notice(banner_title);
    EXPECT_EQ(test::written_to(2), (silenced ? usage + line + notice : line + usage + notice) + notice);
  }
}

TEST_F(OptionsTest, ResetPutsEverythingBack) {
  // One argument with all ten option letters, and no NO(C), so that the parse moves the flags, the
  // strings and both banner marks away from the values checked after the reset.
  use_tail(" -rivlconw^$ pat f");
  parse_command_line();
  ASSERT_EQ(flags_set(), 10);
  reset_options_state();
  EXPECT_EQ(flags_set(), 0);
  EXPECT_EQ(option_argument.length, 0);
  EXPECT_EQ(pattern.length, 0);
  EXPECT_EQ(walker_flags.length, 0);
  EXPECT_TRUE(banner_pending);
  EXPECT_FALSE(banner_written);
}

}  // namespace
}  // namespace litseek
