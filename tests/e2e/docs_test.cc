// What the documentation promises a user: the manual page renders cleanly
// and carries the version it documents, the NO(C) forms it and the README
// show really silence the banner, and "No files found." meets the count line
// in the order they say.
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "version.h"

namespace litseek::test {
namespace {

const std::string source_dir = LITSEEK_SOURCE_DIR;

std::string binary_dir() {
  std::string b = litseek_binary();
  return b.substr(0, b.rfind('/'));
}

TEST(DocsManualPage, RendersWithoutWarnings) {
  const std::string page = source_dir + "/docs/litseek.1";
  ASSERT_FALSE(read_file(page).empty()) << page;
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  // -ww: every warning; -z: no output, only the diagnostics.
  RunResult r = run_program("/usr/bin/env", {"groff", "-man", "-ww", "-z", page});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// CHANGES.md lists the versions newest first; the newest is the program's,
// and the manual page's title line carries it with its date.
TEST(DocsVersion, ManualPageTitleCarriesTheNewestVersionAndItsDate) {
  std::istringstream versions(read_file(source_dir + "/CHANGES.md"));
  std::string version, date;
  for (std::string line; version.empty() && std::getline(versions, line);) {
    // "## 1.0.0 (2026-12-24)"
    const std::size_t blank = line.find(' ', 3);
    if (line.rfind("## ", 0) != 0 || blank == std::string::npos) continue;
    if (line.size() != blank + 13 || line[blank + 1] != '(' || line.back() != ')') continue;
    version = line.substr(3, blank - 3);
    date = line.substr(blank + 2, 10);
  }
  ASSERT_FALSE(version.empty()) << "CHANGES.md has no \"## VERSION (YYYY-MM-DD)\" heading";
  EXPECT_EQ(version, LITSEEK_VERSION) << "the newest version of CHANGES.md";

  std::istringstream page(read_file(source_dir + "/docs/litseek.1"));
  std::string title;
  while (std::getline(page, title) && title.rfind(".TH ", 0) != 0) {
  }
  EXPECT_EQ(title, ".TH LITSEEK 1 " + date + " \"litseek " + LITSEEK_VERSION +
                       "\" \"User Commands\"");
}

// "No files found." is written after the count line. Buffered, the count line
// waits in the buffer and reaches a shared pipe second; unbuffered, first.
TEST(DocsOrder, NoFilesFoundAgainstTheCountLine) {
  if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
  struct Case {
    const char* options;
    const char* merged;
  };
  for (const Case& c : {Case{"-c", "No files found.\r\n0 lines.\r\n"},
                        Case{"-bc", "No files found.\r\n0 lines.\r\n"},
                        Case{"-uc", "0 lines.\r\nNo files found.\r\n"}}) {
    RunResult r = run_program(
        "/usr/bin/env",
        {"bash", "-c", "env 'NO(C)=1' \"$1\" \"$2\" fox nosuch 2>&1 | cat", "order",
         litseek_binary(), c.options});
    EXPECT_EQ(r.status, 0) << c.options;
    EXPECT_EQ(r.out, c.merged) << c.options;
    EXPECT_EQ(r.err, "") << c.options;
  }
}

// The sample shipped with the sources, and what the documented command gives.
const std::string sample = source_dir + "/samples/animals.txt";
std::string expected_report() {
  return sample + "(2) The quick brown fox jumps over the lazy dog.\r\n" + sample +
         "(3) fox and hound\r\n";
}

TEST(DocsNoC, BannerWithoutIt) {
  // The control: with NO(C) absent the banner does appear, so the cases
  // below that expect an empty standard error can fail.
  RunOptions o;
  o.no_banner = false;
  RunResult r = run_litseek({"-l", "fox", sample}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_report());
  EXPECT_NE(r.err, "");
}

TEST(DocsNoC, DocumentedFormsSuppressTheBanner) {
  RunOptions o;
  o.no_banner = false;  // NO(C) only from the form under test
  // Straight from a program: env 'NO(C)=1' litseek ...
  RunResult r = run_program("/usr/bin/env", {"NO(C)=1", litseek_binary(), "-l", "fox", sample}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_report());
  EXPECT_EQ(r.err, "");

  // The same line typed into the shells: dash (/bin/sh) and bash, plus the
  // bash function and alias the README suggests. $1 is the folder of the
  // binary, $2 the sample.
  const std::string call = "litseek -l fox \"$2\"";
  struct Case {
    const char* shell;
    std::string script;
  };
  std::vector<Case> cases = {
      {"sh", "PATH=\"$1:$PATH\"; env 'NO(C)=1' " + call},
      {"bash", "PATH=\"$1:$PATH\"; env 'NO(C)=1' " + call},
      {"bash", "PATH=\"$1:$PATH\"; litseek() { env 'NO(C)=1' litseek \"$@\"; }\n" + call},
      {"bash",
       "shopt -s expand_aliases; PATH=\"$1:$PATH\"; alias litseek=\"env 'NO(C)=1' litseek\"\n" +
           call},
  };
  for (const Case& c : cases) {
    if (!have_program(c.shell)) continue;
    RunResult s = run_program("/usr/bin/env", {c.shell, "-c", c.script, "docs", binary_dir(), sample}, o);
    EXPECT_EQ(s.status, 0) << c.shell << ": " << c.script;
    EXPECT_EQ(s.out, expected_report()) << c.shell << ": " << c.script;
    EXPECT_EQ(s.err, "") << c.shell << ": " << c.script;
  }
}

}  // namespace
}  // namespace litseek::test
