// The option argument, the usage text and the banner, through the binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/options.h"
#include "testutil.h"

// Runs the built binary with tables of arguments and environments, and compares its standard
// output, standard error and exit status with exact expected text. The banner and notice texts
// come from the program's own constants, while the usage text is spelled out here, so a change to
// its wording must be made in both places. Whether output is buffered cannot be seen from a
// finished run, so that test goes through run_with_held_input, which forks the binary itself and
// looks at the output pipe before it ends the input.
extern char** environ;

namespace litseek {
namespace {

using test::crlf;
using test::expect_run;
using test::RunOptions;
using test::run_litseek;

std::string text(const BoundedString& s) { return std::string(bounded_view(s)); }

std::string banner_line() { return text(banner_title) + text(banner_text) + "\r\n"; }

// The three pieces of the first line are joined without separators and share one line ending.
std::string notice() {
  return text(notice_line_1_pieces[0]) + text(notice_line_1_pieces[1]) +
         text(notice_line_1_pieces[2]) + "\r\n" + text(notice_line_2) + "\r\n";
}

const std::string usage_lines =
    "Form:  litseek [-rinvclub^$w] pattern [files]\r\n"
    "The pattern may NOT contain regular expressions.\r\n"
    "r=recursively traverse directories; i=ignore casing;\r\n"
    "l=print line/s; u=make output unbuffered; b=make buffered.\r\n"
    "v=NON-MATCHING lines only are printed.\r\n"
    "c=only a count of matching lines is printed\r\n"
    "n=only the names of files with matching lines are listed\r\n"
    "^=match must occur at beginning of line\r\n"
    "$=match must occur at end of line\r\n"
    "w=match must occur on a word boundary\r\n";

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // Decides both the environment of the run and which order of banner and usage text is expected
  // on standard error.
  bool banner_allowed;           // NO(C) not set to a non-empty value
  std::vector<std::string> env;  // extra entries
};

const UsageCase usage_cases[] = {
    {"NoArgument", {}, true, {}},
    {"NoArgumentSilenced", {}, false, {}},
    {"NoCEmpty", {}, true, {"NO(C)="}},
    {"NoCLowerCaseDoesNotCount", {}, true, {"no(c)=1"}},
    {"OnlyOptionArgument", {"-i"}, false, {}},
    {"OnlyOptionArgumentWithBanner", {"-rinvclub^$w"}, true, {}},
    // '-foo' sets the offset option by its O, and no pattern is left.
    {"FooIsOptions", {"-foo"}, false, {}},
    {"DashAlone", {"-"}, true, {}},
};

// Input is waiting on standard input in each run, yet without a pattern nothing is searched:
// standard output stays empty and the status is 1. The banner line appears once either way, before
// the usage text or, when silenced, just ahead of the notice.
TEST(OptionsEndToEnd, UsageText) {
  for (const UsageCase& c : usage_cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    // The switch is used only for rows without entries of their own, so a silenced row that fills
    // env must bring its own NO(C) entry.
    o.no_banner = !c.banner_allowed && c.env.empty();
    o.env = c.env;
    o.stdin_data = crlf("x\n");
    // With the banner silenced, the notice still brings the banner line.
    const std::string err = c.banner_allowed ? banner_line() + usage_lines + notice()
                                             : usage_lines + banner_line() + notice();
    expect_run(run_litseek(c.args, o), "", err, 1);
  }
}

// no_banner and env are what the run is given; banner is whether the banner line must then appear
// on standard error. Any non-empty value silences it, even 0, and the name must match in case.
struct BannerCase {
  const char* name;
  bool no_banner;
  std::vector<std::string> env;
  bool banner;
};

const BannerCase banner_cases[] = {
    {"Absent", false, {}, true},
    {"Empty", false, {"NO(C)="}, true},
    {"Set", true, {}, false},
    {"ZeroStillSilences", false, {"NO(C)=0"}, false},
    {"LowerCaseName", false, {"no(c)=1"}, true},
};

TEST(OptionsEndToEnd, BannerOfANormalRun) {
  test::TempDir dir;
  dir.write("a.txt", crlf("x\nyz\n"));
  for (const BannerCase& c : banner_cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.cwd = dir.root();
    o.no_banner = c.no_banner;
    o.env = c.env;
    expect_run(run_litseek({"x", "a.txt"}, o), "a.txt x\r\n", c.banner ? banner_line() : "");
  }
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

// The first argument holds options only if it begins with a dash; whatever follows it is the
// pattern, then the files. So in {"-i", "-n", "x"} the pattern is "-n", matched without regard to
// case in file x, which gives the lines "-n here" and "a -N b".
TEST(OptionsEndToEnd, OptionArgument) {
  test::TempDir dir;
  const std::string text_lines = crlf("Foo\nbar\nFOO x\n-n here\na -N b\n");
  dir.write("a.txt", text_lines);
  dir.write("x", text_lines);
  // A file whose name looks like an option: after the pattern "ab" it must be opened and searched,
  // not parsed.
  dir.write("-n", crlf("ab\n"));
  // Two empty lines, both selected by the empty pattern, so the report is the name and a space
  // twice.
  dir.write("e.txt", crlf("\n\n"));
  dir.write("d/top.txt", crlf("x\n"));
  dir.write("d/sub/f.txt", crlf("x\n"));
  // 150 characters, of which the first 100 are all p. Searched whole it would match nothing in
  // c.txt; cut to 100 it matches the line of 100 p and "zz", but not the short line "ppp".
  const std::string long_pattern = std::string(100, 'p') + std::string(50, 'q');
  dir.write("c.txt", crlf(std::string(100, 'p') + "zz\nppp\n"));

  const OptionCase cases[] = {
      {"LowerI", {"-i", "foo", "a.txt"}, "a.txt Foo\r\na.txt FOO x\r\n"},
      {"UpperILikeLowerI", {"-I", "foo", "a.txt"}, "a.txt Foo\r\na.txt FOO x\r\n"},
      {"UnknownLettersHaveNoEffect", {"-xyz", "Foo", "a.txt"}, "a.txt Foo\r\n"},
      {"DashAloneBeforeDashPattern", {"-", "-n", "a.txt"}, "a.txt -n here\r\n"},
      {"OnlyTheFirstHoldsOptions", {"-i", "-n", "x"}, "x -n here\r\nx a -N b\r\n"},
      {"DashAfterPatternIsAFile", {"ab", "-n"}, "-n ab\r\n"},
      {"EmptyFirstIsThePattern", {"", "e.txt"}, "e.txt \r\ne.txt \r\n"},
      {"Recursive", {"-r", "x", "d"}, "d/sub/f.txt x\r\nd/top.txt x\r\n"},
      {"NotRecursive", {"x", "d"}, "d/top.txt x\r\n"},
      // A pattern over 100 characters is searched by its first 100.
      {"CutPattern", {long_pattern, "c.txt"}, "c.txt " + std::string(100, 'p') + "zz\r\n"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.cwd = dir.root();
    expect_run(run_litseek(c.args, o), c.out);
  }
}

// Runs litseek with its standard input on a pipe that this test holds
// open: it writes a matching line, then enough non-matching lines that
// litseek must have read (and so matched) the first line long before, and
// looks whether the report has reached the output pipe while the input is
// still open. Then it closes the input and collects the rest.
struct HeldInputRun {
  bool report_before_end = false;
  std::string out;
  std::string err;
  int status = -1;
  bool failed = false;  // a pipe or the child misbehaved
};

// Waits until fd is ready or the deadline passes. The time left is worked out anew each round, so
// an interrupted poll does not extend the wait. A hang-up or error on fd also returns true; the
// read or write that follows then reports it.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

HeldInputRun run_with_held_input(const std::vector<std::string>& args) {
  HeldInputRun run;
  std::vector<std::string> env;
  // An inherited NO(C) is dropped first, so that the entry added below is the only one.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NO(C)=", 6) != 0) env.emplace_back(*e);
  env.emplace_back("NO(C)=1");
  std::vector<std::string> argv_strings = {test::litseek_binary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // The pointers are taken only once the string vectors are complete, since growing those would
  // move the strings. Both arrays end in a null pointer, as execve requires.
  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& a : argv_strings) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    run.failed = true;
    return run;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // If the child kept its copy of in[1], its standard input would never come to an end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Set after the fork, so it affects the parent alone: should the child die early, write fails
  // with EPIPE and marks the run as failed instead of killing the test program.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  // One matching line, then 1 MiB that does not match: far more than the
  // pipe (64 KiB) and the reader's read-ahead hold together.
  std::string input = "hit\r\n";
  // 64 bytes with its line ending; 16384 of them make the 1 MiB.
  const std::string filler = std::string(62, '.') + "\r\n";
  for (int i = 0; i < 16384; ++i) input += filler;
  std::size_t put = 0;
  while (put < input.size() && !run.failed) {
    if (!wait_for(in[1], POLLOUT, deadline)) {
      run.failed = true;
      break;
    }
    ssize_t n = ::write(in[1], input.data() + put, input.size() - put);
    if (n > 0) put += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) run.failed = true;
  }
  // Has the report come out while the input is still open?
  struct pollfd p = {out[0], POLLIN, 0};
  // A timeout of 0 looks without waiting. POLLIN is checked because a closed pipe with no data
  // also makes poll return 1.
  run.report_before_end = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  ::close(in[1]);

  char buf[4096];
  for (int fd : {out[0], err[0]}) {
    std::string& into = fd == out[0] ? run.out : run.err;
    // Reads until the child's end is closed; this works because the parent closed its own copies
    // of the write ends after the fork.
    while (wait_for(fd, POLLIN, deadline)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Without the kill, waitpid below could wait for ever on a child that hangs.
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
    run.failed = true;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::signal(SIGPIPE, old_pipe);
  return run;
}

// Each row's last u or b decides, in either case: "-ub" ends buffered, "-UBU" unbuffered. With
// neither letter, as in "-i", the default for a pipe holds.
TEST(OptionsEndToEnd, BufferLettersLaterOneWins) {
  struct Row {
    const char* options;
    bool buffered;
  };
  // Standard output on a pipe starts buffered.
  const Row rows[] = {{"-ub", true}, {"-bu", false}, {"-u", false},
                      {"-b", true},  {"-i", true},   {"-UBU", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.options);
    HeldInputRun run = run_with_held_input({r.options, "hit"});
    ASSERT_FALSE(run.failed);
    // A buffered run keeps its one short report back until the input ends, so seeing it early
    // means unbuffered. The complete output is the same in both modes.
    EXPECT_EQ(run.report_before_end, !r.buffered);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, text(stdin_label) + " hit\r\n");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace litseek
