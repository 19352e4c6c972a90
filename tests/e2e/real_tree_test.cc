// A recursive names-only search of a real tree, against a small walk of
// its own written here from the rules the program states: which entries a
// walk reaches, in which order, and which files give a line.
//
// The walk: depth first from the named directory; each level in byte order
// of its names; "." and ".." left out; a directory is handed on and entered
// (a link to one is never entered); a regular file, or a link whose target
// is one, is searched; FIFOs, sockets, devices and other links are left
// out; names that could not be opened again as found are left out (one
// that ends in a blank, holds a '\', or begins with a letter and ':'); a
// path, counted as the report names it, holds at most 100 characters, and
// every entry whose path would be longer is left out with everything below
// it. With the empty pattern and "n" a file is listed when it gives at
// least one line: it is not empty, and its first line (the bytes before
// the first CR LF, at most 1024) is not made of Ctrl-Z bytes alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

constexpr std::size_t longest_path = 100;
constexpr std::size_t line_piece = 1024;

bool opens_again_as_found(const std::string& name) {
  if (name.empty() || name.back() == ' ') return false;
  if (name.find('\\') != std::string::npos) return false;
  const bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
  return !(name.size() >= 2 && letter && name[1] == ':');
}

// True when the file's first line would be read: it has one, and it is not
// Ctrl-Z bytes and nothing else.
bool gives_a_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[line_piece + 1];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) return false;
  std::size_t first = std::min(got, line_piece);
  for (std::size_t i = 0; i + 1 < got && i < line_piece; ++i) {
    if (head[i] == '\r' && head[i + 1] == '\n') {
      first = i;
      break;
    }
  }
  if (first == 0) return true;  // an empty line is a line
  return !std::all_of(head, head + first, [](unsigned char c) { return c == 0x1A; });
}

void walk_model(const std::string& directory, std::vector<std::string>* listed) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // std::string compares as unsigned bytes: byte order of the names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!opens_again_as_found(name)) continue;
    const std::string path = directory + "/" + name;
    if (path.size() > longest_path) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_model(path, listed);
      continue;
    }
    if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (gives_a_line(path)) listed->push_back(path);
  }
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The program's list against the model's, with the first difference shown;
// tree is named from the test's working directory, which the program gets.
void expect_same_walk(const std::string& tree) {
  std::vector<std::string> expected;
  walk_model(tree, &expected);
  RunOptions o;
  o.timeout_seconds = 300;
  const RunResult r = run_litseek({"-rn", "", tree}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, expected.empty() ? "No files found.\r\n" : "");
  const std::vector<std::string> listed = split_lines(r.out);
  const auto [mine, theirs] = std::mismatch(listed.begin(), listed.end(), expected.begin(),
                                            expected.end());
  const std::size_t at = static_cast<std::size_t>(mine - listed.begin());
  EXPECT_TRUE(mine == listed.end() && theirs == expected.end())
      << listed.size() << " files listed, " << expected.size() << " expected; first difference at "
      << at << ": listed " << (mine == listed.end() ? "(nothing)" : *mine) << ", expected "
      << (theirs == expected.end() ? "(nothing)" : *theirs)
      << (at > 0 ? ", after " + listed[at - 1] : std::string());
}

// The model itself, on a tree made to hold every case its rules name; the
// program must agree with it here before its word on a real tree counts.
class RealTreeModel : public InTempDirTest {};

TEST_F(RealTreeModel, AgreesOnATreeOfOddities) {
  const TempDir& dir = tmp_;
  for (const char* f : {"t/a.txt", "t/a/b.txt", "t/B", "t/trailing ", "t/back\\slash",
                        "t/c:drive", "t/Z:x/in.txt", "t/1:ok", "t/dot.", "t/.hidden",
                        "t/sub/deeper/x"})
    dir.write(f, "line\r\n");
  dir.write("t/empty", "");
  dir.write("t/ctrl-z", "\x1a\x1a\r\nlater\r\n");
  dir.write("t/ctrl-z-then-text", "\x1a x\r\n");
  dir.write("t/only-crlf", "\r\n");
  dir.write("t/long-line", std::string(1500, 'q'));
  dir.write("t/ctrl-z-piece", std::string(1024, '\x1a') + "x\r\n");
  make_link("a.txt", dir.path("t/link-to-file"));
  make_link("sub", dir.path("t/link-to-dir"));
  make_link("nowhere", dir.path("t/dangling"));
  make_link("/dev/null", dir.path("t/link-to-device"));
  make_fifo(dir.path("t/fifo"));
  make_socket(dir.path("t/socket"));
  // Directories of 96 to 100 characters with entries of 98 to 102.
  const std::string deep = "t/" + std::string(85, 'd');
  for (std::size_t length = 96; length <= 100; ++length)
    for (const char* f : {"a", "bc"})
      dir.write(deep + "/" + std::string(length - deep.size() - 1, 'e') + "/" + f, "line\r\n");
  std::vector<std::string> model;
  walk_model("t", &model);
  ASSERT_EQ(model.size(), 16u);  // the cases above, not an empty walk
  expect_same_walk("t");
}

TEST(RealTreeLong, UsrInclude) {
  const std::string tree = "/usr/include";
  struct stat st;
  if (::stat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    GTEST_SKIP() << "no " << tree << " on this machine: no real tree to walk";
  expect_same_walk(tree);
}

}  // namespace
}  // namespace litseek::test
