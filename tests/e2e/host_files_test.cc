// Files the host hands over in its own way, end to end: files whose size
// the system gives as 0 (procfs), and standard output's own file among the
// files to be searched. Runs go through /bin/sh where the test is a command
// line as typed; `ulimit -f` there stops a run whose output would feed its
// input for ever long before it fills the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

// Runs script under /bin/sh in cwd, where `litseek` is the built binary
// (under LITSEEK_WRAPPER when set) with NO(C)=1, and files may grow to at
// most 10 MiB (20480 blocks of 512 bytes; bash's blocks of 1024 allow 20).
RunResult shell(const std::string& script, const std::string& cwd) {
  RunOptions o = inside(cwd, hang_seconds);
  const char* wrapper = std::getenv("LITSEEK_WRAPPER");
  o.env = {"L=" + litseek_binary(), std::string("W=") + (wrapper != nullptr ? wrapper : "")};
  const std::string prelude =
      "ulimit -f 20480\n"
      "litseek() { env 'NO(C)=1' ${W:+\"$W\"} \"$L\" \"$@\"; }\n";
  return run_program("/bin/sh", {"-c", prelude + script}, o);
}

// ---- Files whose size the system gives as 0.

// The whole of a procfs file, read as cat reads it; "" when it cannot be
// read, or when one read already gives all of it (then nothing here could
// tell a fault).
std::string proc_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buffer[1 << 17];
  ssize_t first = -1;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    if (first < 0) first = n;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return static_cast<std::size_t>(first) == all.size() ? "" : all;
}

// procfs gives its files size 0 and hands them over a little at a time:
// such a file is searched to its end, exactly as a regular-file copy is,
// and a names-only stop on standard input leaves the position where it
// leaves it in the copy (the rest goes to the next command).
TEST(HostFilesProc, SizeZeroFilesAreSearchedWhole) {
  const char* const path = "/proc/kallsyms";
  const std::string data = proc_file(path);
  if (data.empty()) GTEST_SKIP() << path << " cannot be read, or comes in one read";
  TempDir dir;
  dir.write("copy", data);
  const RunOptions o = inside(dir.root(), hang_seconds);
  const RunResult copy = run_litseek({"-lo", "T", "copy"}, o);
  ASSERT_EQ(copy.status, 0);
  ASSERT_GT(copy.out.size(), 10000u) << "a search that finds plenty";
  // Each line begins with the name: "copy(" becomes "/proc/kallsyms(".
  std::string want;
  for (std::size_t at = 0; at < copy.out.size();) {
    const std::size_t end = copy.out.find("\r\n", at) + 2;
    want += path + copy.out.substr(at + 4, end - at - 4);
    at = end;
  }
  expect_run(run_litseek({"-lo", "T", path}, o), want);
  const RunResult count = run_litseek({"-c", "T", "copy"}, o);
  expect_run(run_litseek({"-c", "T", path}, o), count.out);

  const std::string names_only_then_cat = "{ litseek -n T; cat; } < ";
  const RunResult rest = shell(names_only_then_cat + "copy", dir.root());
  ASSERT_EQ(rest.status, 0);
  ASSERT_LT(rest.out.size(), data.size()) << "cat goes on behind what litseek read";
  expect_run(shell(names_only_then_cat + path, dir.root()), rest.out);
}

// ---- Standard output's own file among the files searched.

struct OwnOutputCase {
  const char* name;
  const char* command;
  std::string appended;  // to f.txt, which holds 20,000 lines TODO item
};

// A report line for every selected line, written to the end of a file that
// is being read, would make the file grow faster than it is read. That file
// is not read (it counts as found, without a message); standard input that
// is that file gives no lines. With c or n the run is as for any file.
TEST(HostFilesOwnOutput, FileThatIsStandardOutputIsNotRead) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "TODO item\r\n";
  const OwnOutputCase cases[] = {
      {"appended to the file searched", "litseek TODO f.txt >> f.txt", ""},
      {"through standard input", "litseek TODO < f.txt >> f.txt", ""},
      {"through a hard link", "litseek TODO hard.txt >> f.txt", ""},
      {"through a symbolic link", "litseek TODO sym.txt >> f.txt", ""},
      {"found by a search, as itself and through both links", "litseek TODO '*.txt' >> f.txt",
       ""},
      {"inverted selection", "litseek -v x f.txt >> f.txt", ""},
      {"offsets", "litseek -o TODO f.txt >> f.txt", ""},
      {"count", "litseek -c TODO f.txt >> f.txt", "20000 lines.\r\n"},
      {"count through standard input", "litseek -c TODO < f.txt >> f.txt", "20000 lines.\r\n"},
      {"names only", "litseek -n TODO f.txt >> f.txt", "f.txt\r\n"},
      {"names only, found through a link", "litseek -n TODO sym.txt >> f.txt", "sym.txt\r\n"},
  };
  for (const OwnOutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string f = dir.write("f.txt", lines);
    ASSERT_EQ(::link(f.c_str(), dir.path("hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink("f.txt", dir.path("sym.txt").c_str()), 0);
    expect_run(shell(c.command, dir.root()), "");
    EXPECT_TRUE(read_file(f) == lines + c.appended)
        << "f.txt holds " << read_file(f).size() << " bytes, not " << (lines + c.appended).size();
  }
}

// In a walk, the file that standard output fills is passed over, and it
// ends holding exactly the report lines of the other files.
TEST(HostFilesOwnOutput, WalkIntoItsOwnOutputFile) {
  TempDir dir;
  std::string a, want;
  // 100 report lines of 16 bytes: blocks of the output reach out.txt
  // before the walk comes to it.
  for (int i = 0; i < 100; ++i) {
    a += "TODO a\r\n";
    want += "./a.txt TODO a\r\n";
  }
  want += "./sub/b.txt TODO b\r\n";
  dir.write("a.txt", a);
  dir.write("sub/b.txt", "TODO b\r\n");
  expect_run(shell("litseek -r TODO . > out.txt", dir.root()), "");
  EXPECT_EQ(read_file(dir.path("out.txt")), want);
}

}  // namespace
}  // namespace litseek::test
