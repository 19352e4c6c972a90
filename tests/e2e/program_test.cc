// The frame of a run seen from outside: exit statuses, the fatal stops,
// Ctrl-Break and output to places that cannot take it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace litseek {
namespace {

using test::crlf;
using test::run_litseek;
using test::RunOptions;
using test::TempDir;

TEST(ProgramEnd, ExitStatuses) {
  TempDir dir;
  std::string file = dir.write("a.txt", crlf("one\ntwo\n"));
  EXPECT_EQ(run_litseek({"one", file}).status, 0);
  EXPECT_EQ(run_litseek({"zzz", file}).status, 0) << "no match is a normal end";
  EXPECT_EQ(run_litseek({"zzz", dir.path("missing")}).status, 0) << "no file is a normal end";
  EXPECT_EQ(run_litseek({}).status, 1) << "usage text";
  EXPECT_EQ(run_litseek({"-c"}).status, 1);
}

TEST(ProgramEnd, HandleAboveTwentyFiveIsAWildDescriptor) {
  // Fixed fault checked: a descriptor above 25 has no entry; the run must stop, not
  // write past the table.
  TempDir dir;
  std::string file = dir.write("a.txt", crlf("one\n"));
  RunOptions options;
  options.fill_descriptors_to = 25;
  test::RunResult r = run_litseek({"one", file}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "***Wild file descriptor returned by Open\r\n");
  EXPECT_EQ(r.out, "");
  options.fill_descriptors_to = 24;
  r = run_litseek({"one", file}, options);
  EXPECT_EQ(r.status, 0) << "handle 25 is still in the table";
  EXPECT_EQ(r.out, file + " one\r\n");
}

TEST(ProgramEnd, WildDescriptorStillWritesPendingOutput) {
  TempDir dir;
  std::string first = dir.write("a.txt", crlf("one\n"));
  RunOptions options;
  options.fill_descriptors_to = 24;
  // The first file takes handle 25 and is closed again, so the second open
  // gets 25 too: no stop. Holding 25 needs two files open at once, which the
  // program never does, so the stop can only come from the first open.
  test::RunResult r = run_litseek({"one", first, first}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, first + " one\r\n" + first + " one\r\n");
}

TEST(ProgramEnd, FullDeviceIsSilent) {
  TempDir dir;
  std::string file = dir.write("a.txt", crlf(std::string(3000, 'x') + "\nx\n"));
  RunOptions options;
  options.stdout_path = "/dev/full";
  test::RunResult r = run_litseek({"x", file}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ProgramEnd, ClosedStandardHandlesAreHarmless) {
  TempDir dir;
  std::string file = dir.write("a.txt", crlf("one\n"));
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    RunOptions options;
    options.closed_fds = {fd};
    test::RunResult r = run_litseek({"one", file}, options);
    EXPECT_EQ(r.status, 0);
    if (fd != 1) {
      EXPECT_EQ(r.out, file + " one\r\n");
    }
  }
  RunOptions closed_in;
  closed_in.closed_fds = {0};
  test::RunResult r = run_litseek({"one"}, closed_in);
  EXPECT_EQ(r.status, 0) << "standard input closed reads as empty";
  EXPECT_EQ(r.out, "");
}

TEST(ProgramEnd, ShortOutputToAFileArrivesAtTheEnd) {
  TempDir dir;
  std::string file = dir.write("a.txt", crlf("one\n"));
  RunOptions options;
  options.stdout_path = dir.path("out");
  test::RunResult r = run_litseek({"one", file}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::read_file(dir.path("out")), file + " one\r\n");
}

// Starts `litseek hit` with standard input from in_fd and standard output to
// out_fd, SIGINT set to break_action in the child before the program starts.
pid_t start_with_break(int in_fd, int out_fd, void (*break_action)(int), std::vector<int> close) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGINT, break_action);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  for (int fd : close) ::close(fd);
  std::string bin = test::litseek_binary();
  char* args[] = {bin.data(), const_cast<char*>("hit"), nullptr};
  char* env[] = {const_cast<char*>("NO(C)=1"), nullptr};
  ::execve(bin.c_str(), args, env);
  ::_exit(127);
}

// Ctrl-Break with buffered output pending: the process ends by SIGINT and
// the pending bytes never appear.
TEST(ProgramEnd, BreakLosesPendingOutputAndEndsBySigint) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = start_with_break(in[0], out[1], SIG_DFL, {in[0], in[1], out[0], out[1]});
  ASSERT_GE(pid, 0);
  ::close(in[0]);
  ::close(out[1]);
  std::string lines = crlf("hit one\nhit two\n");
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::usleep(300 * 1000);  // let it read and buffer both report lines
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  char buf[256];
  ssize_t got = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(got, 0) << "pending output is lost";
}

// Ctrl-Break while a write of collected output waits on a full pipe: the
// run still ends by SIGINT at once, and what the pipe holds is the start
// of the output without a hole (the write under way is not sent again).
TEST(ProgramEnd, BreakWhileOutputWaitsOnAFullPipe) {
  test::TempDir dir;
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "hit " + std::to_string(i) + "\r\n";
  const int in_fd = ::open(dir.write("in", lines).c_str(), O_RDONLY);
  ASSERT_GE(in_fd, 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = start_with_break(in_fd, out[1], SIG_DFL, {in_fd, out[0], out[1]});
  ASSERT_GE(pid, 0);
  ::close(in_fd);
  ::close(out[1]);
  ::usleep(300 * 1000);  // the pipe fills and the write waits
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  std::string expected;
  for (int i = 0; i < 100000 && expected.size() < got.size(); ++i)
    expected += "<stdin> hit " + std::to_string(i) + "\r\n";
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, expected.substr(0, got.size())) << "the output has a hole";
}

TEST(ProgramEnd, IgnoredBreakStaysIgnored) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  int null_fd = ::open("/dev/null", O_WRONLY);
  pid_t pid = start_with_break(in[0], null_fd, SIG_IGN, {in[0], in[1], null_fd});
  ASSERT_GE(pid, 0);
  ::close(in[0]);
  ::close(null_fd);
  ::usleep(200 * 1000);
  ::kill(pid, SIGINT);
  ::usleep(100 * 1000);
  ::close(in[1]);  // end of input: the run ends normally
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace litseek
