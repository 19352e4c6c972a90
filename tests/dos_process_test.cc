/*
 * Checks the DOS layer's process services: command tail formation, environment lookup, version,
 * switch character and break vector, with the lookup, version and switch tests putting their own
 * functions into the shared host table before they call the gate.
 */
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;

class DosProcess : public LitseekTest {};

TEST_F(DosProcess, TailFormation) {
  struct TailCase {
    const char* name;
    std::vector<std::string_view> arguments;
    const char* tail;
  };
  // Each argument adds a blank and its text; an empty one becomes a comma, and one holding a
  // blank, tab, comma or quote is enclosed with its quotes doubled, so a lone quote gives four.
  const TailCase cases[] = {
      {"None", {}, ""},
      {"Plain", {"-i", "foo", "a.txt"}, " -i foo a.txt"},
      {"Empty", {"x", ""}, " x ,"},
      {"Blank", {"a b"}, " \"a b\""},
      {"Tab", {"a\tb"}, " \"a\tb\""},
      {"Comma", {"a,b"}, " \"a,b\""},
      {"Quote", {"say \"hi\""}, " \"say \"\"hi\"\"\""},
      {"LoneQuote", {"\""}, " \"\"\"\""},
      {"Star", {"*.txt"}, " *.txt"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_command_tail(c.arguments), c.tail);
  }
}

// Near misses stand before the real name: a longer name, then another case. Of the duplicates the
// first must win.
char* fake_env[] = {const_cast<char*>("NO(C)X=1"), const_cast<char*>("no(c)=1"),
                    const_cast<char*>("NO(C)=first"), const_cast<char*>("NO(C)=second"),
                    const_cast<char*>("PATH=/bin"), nullptr};

TEST_F(DosProcess, EnvironmentLookupByExactName) {
  host.environment = [] { return fake_env; };
  ASSERT_NE(dos_env_lookup("NO(C)"), nullptr);
  EXPECT_STREQ(dos_env_lookup("NO(C)"), "first");
  EXPECT_STREQ(dos_env_lookup("PATH"), "/bin");
  // A mere prefix of a name present must not match.
  EXPECT_EQ(dos_env_lookup("NO("), nullptr);
  EXPECT_EQ(dos_env_lookup("no(C)"), nullptr);
}

TEST_F(DosProcess, VersionAndSwitchCharacterComeFromTheHost) {
  EXPECT_EQ(dos_get_version().major, 5);
  EXPECT_EQ(dos_get_switch_char(), '-');
  // Replaced after a first call, so a cached answer would fail below.
  host.dos_version = [] { return 2; };
  host.switch_char = [] { return '/'; };
  EXPECT_EQ(dos_get_version().major, 2);
  EXPECT_EQ(dos_get_switch_char(), '/');
}

TEST_F(DosProcess, BreakVectorRoundTrips) {
  BreakVector start = dos_get_break_vector();
  dos_set_break_vector(BreakVector{break_ignored, nullptr});
  EXPECT_EQ(dos_get_break_vector().kind, break_ignored);
  dos_set_break_vector(start);
  EXPECT_EQ(dos_get_break_vector().kind, start.kind);
}

}  // namespace
}  // namespace litseek
