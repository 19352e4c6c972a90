// The search end to end: the binary on real files, pipes and directories,
// every report layout byte for byte, and the driver's totals and messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/driver.h"
#include "core/line_matcher.h"
#include "core/options.h"
#include "io/file_table.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek::test {
namespace {

using namespace std::string_view_literals;

// Every substring "@" of text replaced by name.
std::string with_name(std::string_view text, std::string_view name) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += name;
    } else {
      out += c;
    }
  }
  return out;
}

// The option argument for letters, or nothing when there are none.
std::vector<std::string> command(std::string_view letters, std::vector<std::string> rest) {
  std::vector<std::string> args;
  if (!letters.empty()) args.push_back("-" + std::string(letters));
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Lines start at 0, 12, 22 and 26.
constexpr std::string_view layout_file = "first line\r\nsee here\r\nno\r\nhere and here\r\n";

struct LayoutCase {
  const char* options;
  const char* pattern;
  std::string_view out;  // '@' stands for the name
};

const LayoutCase layout_cases[] = {
    {"", "here", "@ see here\r\n@ here and here\r\n"},
    {"l", "here", "@(2) see here\r\n@(4) here and here\r\n"},
    {"o", "here", "@(#10)\r\n@(#1A)\r\n"},
    {"lo", "here", "@(2)(#10)\r\n@(4)(#1A)\r\n"},
    {"ol", "here", "@(2)(#10)\r\n@(4)(#1A)\r\n"},
    {"n", "here", "@\r\n"},
    {"nl", "here", "@\r\n"},
    {"nlo", "here", "@\r\n"},
    {"c", "here", "2 lines.\r\n"},
    {"clo", "here", "2 lines.\r\n"},
    {"cn", "here", "2 lines.\r\n"},
    {"c", "nowhere", "0 lines.\r\n"},
    {"c", "first", "1 lines.\r\n"},
    {"v", "here", "@ first line\r\n@ no\r\n"},
    {"vl", "here", "@(1) first line\r\n@(3) no\r\n"},
    {"vo", "here", "@(#0)\r\n@(#16)\r\n"},
    {"vn", "here", "@\r\n"},
    {"vc", "here", "2 lines.\r\n"},
    {"i", "HERE", "@ see here\r\n@ here and here\r\n"},
    {"o^", "here", "@(#1A)\r\n"},
    {"o$", "here", "@(#10)\r\n@(#23)\r\n"},
    {"lw", "her", ""},
    {"", "", "@ first line\r\n@ see here\r\n@ no\r\n@ here and here\r\n"},
};

// Each layout through a named file, a pipe and a redirected file, with
// buffered and unbuffered output.
TEST(SearchLayouts, EveryLayoutEveryPath) {
  TempDir dir;
  dir.write("a.txt", layout_file);
  for (const LayoutCase& c : layout_cases) {
    for (const char* output : {"", "u"}) {
      const std::string letters = std::string(c.options) + output;
      SCOPED_TRACE("options '" + letters + "' pattern '" + c.pattern + "'");
      RunOptions in_dir;
      in_dir.cwd = dir.root();
      expect_run(run_litseek(command(letters, {c.pattern, "a.txt"}), in_dir),
                 with_name(c.out, "a.txt"));
      RunOptions piped;
      piped.stdin_data = std::string(layout_file);
      expect_run(run_litseek(command(letters, {c.pattern}), piped), with_name(c.out, "<stdin>"));
      piped.stdin_from_file = true;
      expect_run(run_litseek(command(letters, {c.pattern}), piped), with_name(c.out, "<stdin>"));
    }
  }
}

TEST(SearchLayouts, ReportedLinesAreWrittenUnchanged) {
  TempDir dir;
  RunOptions o;
  o.cwd = dir.root();
  dir.write("raw", "a\rb x\r\n\0x\0\r\n\xe9x\xff\r\nx\x1a\x1a y\r\n"sv);
  expect_run(run_litseek({"-l", "x", "raw"}, o),
             "raw(1) a\rb x\r\nraw(2) \0x\0\r\nraw(3) \xe9x\xff\r\nraw(4) x\x1a\x1a y\r\n"sv);
  // An empty line reported by the invert option: the name and one blank.
  dir.write("empty", "x\r\n\r\ny\r\n");
  expect_run(run_litseek({"-v", "x", "empty"}, o), "empty \r\nempty y\r\n");
  expect_run(run_litseek({"-vo", "x", "empty"}, o), "empty(#3)\r\nempty(#5)\r\n");
}

TEST(SearchLayouts, NumbersPast16Bits) {
  TempDir dir;
  std::string lines;
  for (int i = 1; i < 70000; ++i) lines += "x\r\n";
  lines += "end\r\n";
  dir.write("big", lines);
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"-lo", "end", "big"}, o), "big(70000)(#3344D)\r\n");  // 3 * 69999
  expect_run(run_litseek({"-c", "x", "big", "big"}, o), "139998 lines.\r\n");
}

// ---- Names only.

TEST(SearchNamesOnly, OneNamePerFileWithASelectedLine) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "hit " + std::to_string(i) + "\r\n";
  dir.write("many", many);
  dir.write("none", "miss\r\nmiss\r\n");
  dir.write("last", "miss\r\nhit\r\n");
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"-n", "hit", "many", "none", "last"}, o), "many\r\nlast\r\n");
  expect_run(run_litseek({"-nl", "hit", "many", "none", "last"}, o), "many\r\nlast\r\n");
  // With the count option nothing is cut short and no name is written.
  expect_run(run_litseek({"-nc", "hit", "many", "none", "last"}, o), "5001 lines.\r\n");
  // With invert: the files holding a line without a match.
  expect_run(run_litseek({"-nv", "hit", "many", "none", "last"}, o), "none\r\nlast\r\n");
}

TEST(SearchNamesOnly, EndsTheScanOfEndlessInput) {
  // yes never ends its output: only a scan that stops at the first
  // reported line lets the run end.
  if (!have_program("yes")) GTEST_SKIP() << "yes is not installed";
  const RunResult r = run_program(
      "/bin/sh", {"-c", "yes \"$(printf 'ab\\r')\" | env 'NO(C)=1' \"$0\" -n b", litseek_binary()});
  expect_run(r, "<stdin>\r\n");
}

TEST(SearchNamesOnly, LeavesTheRestOfTheFileUnread) {
  // Standard input from a file shared with a later reader: what the search
  // did not read is still there for cat.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\r\n";
  RunOptions o;
  o.stdin_data = text;
  o.stdin_from_file = true;
  const RunResult r = run_program(
      "/bin/sh", {"-c", "env 'NO(C)=1' \"$0\" -n line; cat", litseek_binary()}, o);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.substr(0, 9), "<stdin>\r\n");
  const std::string rest = r.out.substr(9);
  EXPECT_GE(rest.size(), text.size() - 1024);  // at most one line's reading was taken
  EXPECT_EQ(text.substr(text.size() - rest.size()), rest);
}

// ---- The driver: arguments, totals and "No files found.".

TEST(SearchDriver, StandardInputWhenNoFileIsNamed) {
  RunOptions o;
  o.stdin_data = "one\r\ntwo\r\n";
  expect_run(run_litseek({"-l", "two"}, o), "<stdin>(2) two\r\n");
  // Empty standard input is still a file found.
  expect_run(run_litseek({"-c", "two"}), "0 lines.\r\n");
  expect_run(run_litseek({"two"}), "");
}

TEST(SearchDriver, MissingFilesOnly) {
  TempDir dir;
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"-c", "x", "nope", "also-nope", "*.none"}, o), "0 lines.\r\n",
             "No files found.\r\n");
  expect_run(run_litseek({"x", "nope"}, o), "", "No files found.\r\n");
  expect_run(run_litseek({"x", ""}, o), "", "No files found.\r\n");
}

TEST(SearchDriver, MissingAndPresentFiles) {
  TempDir dir;
  dir.write("a", "x\r\n");
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"-c", "x", "nope", "a", "nope2"}, o), "1 lines.\r\n");
}

TEST(SearchDriver, SameFileTwice) {
  TempDir dir;
  dir.write("a", "x1\r\ny\r\nx2\r\n");
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"-l", "x", "a", "a"}, o), "a(1) x1\r\na(3) x2\r\na(1) x1\r\na(3) x2\r\n");
  expect_run(run_litseek({"-c", "x", "a", "a"}, o), "4 lines.\r\n");
}

// A file that is there but cannot be opened: a socket opens for no one, root
// included; a mode-000 file for any user but root, so root runs it as nobody.
TEST(SearchDriver, UnreadableFileAsOnlyArgument) {
  TempDir dir;
  LITSEEK_OPEN_TO_NOBODY_OR_SKIP(dir);
  std::vector<std::string> unreadable;
  const int s = bind_socket(dir.path("sock"));
  ASSERT_GE(s, 0);
  unreadable.push_back("sock");
  dir.write("locked", "x\r\n");
  ::chmod(dir.path("locked").c_str(), 0);
  unreadable.push_back("locked");
  RunOptions o;
  o.cwd = dir.root();
  o.unprivileged = true;
  for (const std::string& name : unreadable) {
    SCOPED_TRACE(name);
    expect_run(run_litseek({"x", name}, o), "");
    expect_run(run_litseek({"-c", "x", name}, o), "0 lines.\r\n");
  }
  ::close(s);
}

TEST(SearchDriver, DirectoryOfSubdirectoriesOnly) {
  // Each subdirectory is handed on, fails to open and counts as found; the
  // file inside one is not searched without recursion.
  TempDir dir;
  dir.mkdir("d/empty");
  dir.write("d/full/x.txt", "x\r\n");
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"x", "d"}, o), "");
  expect_run(run_litseek({"-c", "x", "d"}, o), "0 lines.\r\n");
  expect_run(run_litseek({"-rc", "x", "d"}, o), "1 lines.\r\n");
}

TEST(SearchDriver, CutArgumentNamesNothing) {
  // An argument of 101 characters arrives cut to its first 100, which name
  // the decoy: neither the decoy nor the file named in full is searched.
  TempDir dir;
  const std::string decoy(100, 'd');
  dir.write(decoy, "x\r\n");
  dir.write(decoy + "e", "x\r\n");
  dir.write("plain", "x\r\n");
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek({"x", decoy + "e"}, o), "", "No files found.\r\n");
  expect_run(run_litseek({"x", decoy + "e", "plain"}, o), "plain x\r\n");
  expect_run(run_litseek({"x", decoy}, o), decoy + " x\r\n");  // 100 characters are not cut
}

TEST(SearchDriver, EveryFileIsClosedAfterItsScan) {
  // 26 handles in all: a file left open per argument would soon take the
  // wild-descriptor stop. Names only ends each scan early; the file is still
  // closed.
  TempDir dir;
  std::vector<std::string> args = {"-n", "x"};
  std::string names_only, numbered;
  for (int i = 0; i < 60; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    dir.write(name, "x\r\nx\r\n");
    args.push_back(name);
    names_only.append(name).append("\r\n");
    numbered.append(name).append("(1) x\r\n").append(name).append("(2) x\r\n");
  }
  RunOptions o;
  o.cwd = dir.root();
  expect_run(run_litseek(args, o), names_only);
  args[0] = "-l";
  expect_run(run_litseek(args, o), numbered);
}

// ---- The driver in process, with faults from the host seam.

class SearchDriverInProcess : public LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    start_recorded_scan(/*unbuffered_output=*/true);
    set_search("", "x");
  }

  static bool no_file_open() {
    for (FileNumber f = 3; f < file_table_size; ++f)
      if (file_table[f].mode != 0) return false;
    return true;
  }

  TempDir dir_;
  DirEntryRecord entry_{};
};

TEST_F(SearchDriverInProcess, EntryThatCannotBeOpenedIsCountedAndSkipped) {
  const BoundedString path = bs(dir_.write("a", "x\r\n"));
  host.open_read = [](const char*) -> int {
    errno = EACCES;
    return -1;
  };
  visit_file(path, entry_);
  EXPECT_EQ(files_found, 1u);
  EXPECT_EQ(io_status, dos_error::access_denied);
  EXPECT_EQ(write_log.calls, 0);  // no message, no report
  EXPECT_TRUE(no_file_open());

  host_use_posix();
  record_writes();
  visit_file(path, entry_);
  EXPECT_EQ(files_found, 2u);
  EXPECT_EQ(take_written(1), std::string(bounded_view(path)) + " x\r\n");
  EXPECT_TRUE(no_file_open());
}

TEST_F(SearchDriverInProcess, NamesOnlyStillClosesTheFile) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "x\r\n";
  const BoundedString path = bs(dir_.write("many", many));
  search_options.names_only = 1;
  visit_file(path, entry_);
  visit_file(path, entry_);
  const std::string name(bounded_view(path));
  EXPECT_EQ(take_written(1), name + "\r\n" + name + "\r\n");
  EXPECT_TRUE(no_file_open());
  EXPECT_EQ(files_found, 2u);
}

// The line buffer is taken before the command line is read: without room
// for it the run ends by the heap-overflow stop (255), not by the usage text
// (1) that an empty command line would give.
void search_without_room_for_the_line_buffer() {
  host_use_posix();
  reset_program_state();
  arena_reset(512);
  finitpio();
  heap_overflow_hook = stop_heap_overflow;
  search_main();
}

TEST(SearchDriverDeathTest, NoRoomForTheLineBuffer) {
  EXPECT_EXIT(search_without_room_for_the_line_buffer(), ::testing::ExitedWithCode(255),
              "\\*\\*\\*NEW: Heap overflow");
}

// ---- GNU grep on LF copies selects the same lines as the whole program
// does on the CR LF originals.

TEST(SearchAgainstGrep, SameLinesSelected) {
  if (!have_program("grep")) GTEST_SKIP() << "grep is not installed";
  constexpr std::string_view alphabet = "aabbAB_ -.1\xe9\0"sv;
  std::mt19937 rng(4242);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rng)];
    return s;
  };
  TempDir dir;
  int runs = 0, selected_lines = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> lines;
    std::string lf, crlf_copy;
    for (int i = 0; i < 200; ++i) {
      lines.push_back(text(i % 50 == 0 ? 1000 + rng() % 25 : rng() % 20));
      lf += lines.back() + "\n";
      crlf_copy += lines.back() + "\r\n";
    }
    dir.write("lf", lf);
    dir.write("f", crlf_copy);
    std::string pat;
    const std::string& from = lines[rng() % lines.size()];
    if (!from.empty() && round % 2 == 0) {
      const std::size_t at = rng() % from.size();
      pat = from.substr(at, 1 + rng() % std::min<std::size_t>(4, from.size() - at));
    } else {
      pat = text(rng() % 4);
    }
    if (pat.find('\0') != std::string::npos) pat = "a";
    std::string grep_letters, our_letters = "l";
    for (char c : {'i', 'v', 'w', 'x'}) {
      if (rng() % 2 == 0 || (pat.empty() && (c == 'w' || c == 'x'))) continue;
      grep_letters += c;
      our_letters += c == 'x' ? "^$" : std::string(1, c);
    }
    SCOPED_TRACE("pattern '" + pat + "' options '" + grep_letters + "'");
    std::vector<std::string> grep_args = {"LC_ALL=C", "grep", "-a", "-F", "-n"};
    for (char c : grep_letters) grep_args.push_back(std::string("-") + c);
    grep_args.insert(grep_args.end(), {"-e", pat, "--", dir.path("lf")});
    const RunResult grep = run_program("/usr/bin/env", grep_args);
    ASSERT_TRUE(grep.status == 0 || grep.status == 1) << grep.err;
    std::vector<std::string> grep_numbers;
    for (std::size_t at = 0; at < grep.out.size();) {
      grep_numbers.push_back(grep.out.substr(at, grep.out.find(':', at) - at));
      at = grep.out.find('\n', at) + 1;
    }

    RunOptions o;
    o.cwd = dir.root();
    const RunResult ours = run_litseek({"-" + our_letters, pat, "f"}, o);
    ASSERT_EQ(ours.status, 0);
    std::vector<std::string> our_numbers;
    for (std::size_t at = 0; at < ours.out.size();) {
      // "f(N) text\r\n"; the lines hold no CR.
      our_numbers.push_back(ours.out.substr(at + 2, ours.out.find(')', at) - at - 2));
      at = ours.out.find("\r\n", at) + 2;
    }
    EXPECT_EQ(our_numbers, grep_numbers);
    ++runs;
    selected_lines += static_cast<int>(grep_numbers.size());
  }
  std::printf("[ figures  ] %d whole runs against grep, %d lines selected\n", runs,
              selected_lines);
}

}  // namespace
}  // namespace litseek::test
