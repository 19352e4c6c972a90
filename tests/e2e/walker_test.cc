// The directory walker end to end: the binary on real trees, with -r,
// wildcard arguments quoted so no shell expands them, "No files found.",
// and trees large and deep enough to show order and handle use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

//   t/Z.txt  t/a.txt  t/b.txt  t/e.txt (no match)  t/sub/c.txt  t/sub/deeper/d.txt
void make_tree(const TempDir& dir) {
  dir.write("t/b.txt", "foo b\r\n");
  dir.write("t/a.txt", "x\r\nfoo a\r\n");
  dir.write("t/Z.txt", "foo Z\r\n");
  dir.write("t/e.txt", "nothing\r\n");
  dir.write("t/sub/c.txt", "foo c\r\n");
  dir.write("t/sub/deeper/d.txt", "foo d\r\n");
}

TEST(WalkerEndToEnd, RecursiveSearchInNameOrder) {
  TempDir dir;
  make_tree(dir);
  const RunOptions o = inside(dir.root());
  expect_run(run_litseek({"-r", "foo", "t"}, o),
             "t/Z.txt foo Z\r\nt/a.txt foo a\r\nt/b.txt foo b\r\nt/sub/c.txt foo c\r\n"
             "t/sub/deeper/d.txt foo d\r\n");
  // Without -r the subdirectory is handed on, fails to open, and is skipped.
  expect_run(run_litseek({"foo", "t"}, o), "t/Z.txt foo Z\r\nt/a.txt foo a\r\nt/b.txt foo b\r\n");
  const RunOptions in_t = inside(dir.path("t"));
  expect_run(run_litseek({"-r", "foo", "."}, in_t),
             "./Z.txt foo Z\r\n./a.txt foo a\r\n./b.txt foo b\r\n./sub/c.txt foo c\r\n"
             "./sub/deeper/d.txt foo d\r\n");
  expect_run(run_litseek({"-rl", "foo", "c:sub"}, in_t),
             "c:sub/c.txt(1) foo c\r\nc:sub/deeper/d.txt(1) foo d\r\n");
}

// Fixed fault checked: a ':' in a Linux name is no drive. "./c:/*" once asked
// for the root, and "9:." for the current directory, while the paths handed
// on named entries of "c:" and "9:".
TEST(WalkerEndToEnd, ColonNamesAreNoDrives) {
  TempDir dir;
  dir.write("c:/in.txt", "foo c\r\n");
  dir.write("9:/in.txt", "foo 9\r\n");
  dir.write("top.txt", "foo top\r\n");
  const RunOptions o = inside(dir.root());
  expect_run(run_litseek({"foo", "./c:/*"}, o), "./c:/in.txt foo c\r\n");
  expect_run(run_litseek({"foo", "9:."}, o), "", "No files found.\r\n");  // no "9:." here
  expect_run(run_litseek({"foo", "9:/"}, o), "9://in.txt foo 9\r\n");  // as "sub/" gives "sub//"
  expect_run(run_litseek({"foo", "./9:/*"}, o), "./9:/in.txt foo 9\r\n");
  expect_run(run_litseek({"-c", "foo", "9:"}, o), "1 lines.\r\n");
  expect_run(run_litseek({"foo", "c:top.txt"}, o), "c:top.txt foo top\r\n");
}

// Fixed fault checked: a directory argument that ends in a separator after
// '.' gets one more ("./" becomes ".//", the search ".//*.*"), and taking
// "./" alone off the search left "/*.*": the root. The tree holds "etc",
// a name the root has too; the recursive rows run under a short hang
// guard, so a walk of the whole root fails instead of running on.
TEST(WalkerEndToEnd, DotAndSeparatorsNameTheCurrentDirectory) {
  TempDir dir;
  dir.write("a.txt", "hit a\r\n");
  dir.write("etc", "hit etc\r\n");
  dir.write("sub/b.txt", "hit b\r\n");
  struct Row {
    const char* argument;
    const char* flat;       // without r
    const char* recursive;  // with r
  };
  const Row rows[] = {
      {"./", ".//a.txt hit a\r\n.//etc hit etc\r\n",
       ".//a.txt hit a\r\n.//etc hit etc\r\n.//sub/b.txt hit b\r\n"},
      {".\\", ".\\/a.txt hit a\r\n.\\/etc hit etc\r\n",
       ".\\/a.txt hit a\r\n.\\/etc hit etc\r\n.\\/sub/b.txt hit b\r\n"},
      {"c:./", "c:.//a.txt hit a\r\nc:.//etc hit etc\r\n",
       "c:.//a.txt hit a\r\nc:.//etc hit etc\r\nc:.//sub/b.txt hit b\r\n"},
      {"c:.\\", "c:.\\/a.txt hit a\r\nc:.\\/etc hit etc\r\n",
       "c:.\\/a.txt hit a\r\nc:.\\/etc hit etc\r\nc:.\\/sub/b.txt hit b\r\n"},
      {".//sub", ".//sub/b.txt hit b\r\n", ".//sub/b.txt hit b\r\n"},
      {".//*.txt", ".//a.txt hit a\r\n", ".//a.txt hit a\r\n"},
      {"./sub/", "./sub//b.txt hit b\r\n", "./sub//b.txt hit b\r\n"},
      {"././", "././/a.txt hit a\r\n././/etc hit etc\r\n",
       "././/a.txt hit a\r\n././/etc hit etc\r\n././/sub/b.txt hit b\r\n"},
  };
  const RunOptions o = inside(dir.root(), 10);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argument);
    expect_run(run_litseek({"hit", r.argument}, o), r.flat);
    expect_run(run_litseek({"-r", "hit", r.argument}, o), r.recursive);
  }
}

TEST(WalkerEndToEnd, QuotedWildcards) {
  TempDir dir;
  make_tree(dir);
  dir.write("t/notes=a.txt", "foo n\r\n");
  const RunOptions in_t = inside(dir.path("t"));
  expect_run(run_litseek({"foo", "*.txt"}, in_t),
             "Z.txt foo Z\r\na.txt foo a\r\nb.txt foo b\r\nnotes=a.txt foo n\r\n");
  expect_run(run_litseek({"foo", "?.TXT"}, in_t),
             "Z.txt foo Z\r\na.txt foo a\r\nb.txt foo b\r\n");
  // With -r a matching directory is entered, whatever its files are named.
  expect_run(run_litseek({"-r", "foo", "s*"}, in_t),
             "sub/c.txt foo c\r\nsub/deeper/d.txt foo d\r\n");
  expect_run(run_litseek({"foo", "sub/*.txt", "sub\\*.txt"}, in_t),
             "sub/c.txt foo c\r\nsub\\c.txt foo c\r\n");
  // Characters DOS names cannot hold are no separators here.
  expect_run(run_litseek({"foo", "notes=*.txt"}, in_t), "notes=a.txt foo n\r\n");
  expect_run(run_litseek({"foo", "./b*", "c:a*"}, in_t),
             "./b.txt foo b\r\nc:a.txt foo a\r\n");
}

TEST(WalkerEndToEnd, NoFilesFoundOnlyWhenNoArgumentNamedAnything) {
  TempDir dir;
  make_tree(dir);
  dir.mkdir("onlydirs/one");
  dir.mkdir("onlydirs/two");
  const std::string none = "No files found.\r\n";
  const RunOptions o = inside(dir.root());
  expect_run(run_litseek({"foo", "nothere", "t/*.zzz", "", "   ", "d:t", "*/a.txt"}, o), "", none);
  expect_run(run_litseek({"-c", "foo", "nothere"}, o), "0 lines.\r\n", none);
  // Found but without a match, or found and unopenable: no message.
  expect_run(run_litseek({"foo", "nothere", "t/e.txt"}, o), "");
  expect_run(run_litseek({"foo", "onlydirs"}, o), "");
  expect_run(run_litseek({"-r", "foo", "onlydirs"}, o), "");
}

TEST(WalkerEndToEnd, ThousandsOfFilesInNameOrder) {
  TempDir dir;
  // Names in no order of creation, in mixed case, some with digits only:
  // the report comes in ascending byte order of the names, level by level.
  struct Item {
    std::string name;
    std::vector<std::string> children;  // a directory's files
  };
  std::vector<Item> top;
  auto scrambled = [](unsigned i) {
    char buf[32];
    unsigned h = i * 2654435761u;
    if (i % 3 == 0) {
      std::snprintf(buf, sizeof buf, "F%08x.TXT", h);
    } else if (i % 3 == 1) {
      std::snprintf(buf, sizeof buf, "f%08x.txt", h);
    } else {
      std::snprintf(buf, sizeof buf, "%u", h);
    }
    return std::string(buf);
  };
  for (unsigned i = 0; i < 3000; ++i) top.push_back({scrambled(i), {}});
  for (const char* sub : {"m1", "M2"}) {
    Item d{sub, {}};
    for (unsigned i = 0; i < 400; ++i) d.children.push_back(scrambled(10000 + i));
    std::sort(d.children.begin(), d.children.end());
    top.push_back(d);
  }
  std::sort(top.begin(), top.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::string expected;
  for (const Item& item : top) {
    if (item.children.empty()) {
      dir.write("many/" + item.name, "hit " + item.name + "\r\n");
      expected += "many/" + item.name + " hit " + item.name + "\r\n";
    }
    for (const std::string& c : item.children) {
      std::string path = "many/" + item.name + "/" + c;
      dir.write(path, "hit " + c + "\r\nmiss\r\n");
      expected += path + " hit " + c + "\r\n";
    }
  }
  expect_run(run_litseek({"-r", "hit", "many"}, inside(dir.root())), expected);
}

TEST(WalkerEndToEnd, DeepTreeOpensEveryFile) {
  // Forty levels, a file at each: the walk holds no descriptor of its own,
  // so every file opens with a low handle.
  TempDir dir;
  std::string path = "d";
  std::string expected;
  for (int level = 1; level <= 40; ++level) {
    std::string line = "foo " + std::to_string(level);
    dir.write(path + "/a", line + "\r\n");
    expected += path + "/a " + line + "\r\n";
    path += "/d";
  }
  expect_run(run_litseek({"-r", "foo", "d"}, inside(dir.root())), expected);
}

TEST(WalkerEndToEnd, LinksFifosAndSocketsInATree) {
  TempDir dir;
  dir.write("t/a.txt", "foo a\r\n");
  dir.write("t/d/b.txt", "foo b\r\n");
  make_link("..", dir.path("t/d/up"));
  make_link(".", dir.path("t/loop"));
  make_link("loop2", dir.path("t/loop2"));
  make_link("a.txt", dir.path("t/la"));
  make_link("/dev/zero", dir.path("t/zero"));
  make_fifo(dir.path("t/fifo"));
  make_socket(dir.path("t/sock"));
  const RunOptions o = inside(dir.root(), 20);
  // The walk ends, neither blocks nor reads without end, and finds each real
  // file once; a link to a file is searched as the file.
  expect_run(run_litseek({"-r", "foo", "t"}, o),
             "t/a.txt foo a\r\nt/d/b.txt foo b\r\nt/la foo a\r\n");
  // A FIFO named by the user opens without a writer and reads as empty.
  expect_run(run_litseek({"foo", "t/fifo"}, o), "");
}

TEST(WalkerEndToEnd, PathOfExactlyHundredCharacters) {
  // The path the walker hands on reaches the file whole, not cut to 99
  // characters, where a decoy lies.
  TempDir dir;
  const std::string parent(60, 'D');
  const std::string hundred = parent + "/" + std::string(38, 'x') + "y";
  const std::string decoy = hundred.substr(0, 99);
  dir.write(hundred, "foo real\r\n");
  dir.write(decoy, "foo decoy\r\n");
  const RunOptions o = inside(dir.root());
  expect_run(run_litseek({"-r", "foo", parent}, o),
             decoy + " foo decoy\r\n" + hundred + " foo real\r\n");
  expect_run(run_litseek({"foo", hundred}, o), hundred + " foo real\r\n");
  expect_run(run_litseek({"foo", parent + "/*y"}, o), hundred + " foo real\r\n");
}

// A directory whose path with "/*.*" would pass 100 characters is searched
// with "*": the walk reaches every path of at most 100 characters, named
// directories and those met under -r alike.
TEST(WalkerEndToEnd, DirectoriesOfNinetySevenToHundredCharacters) {
  TempDir dir;
  const std::string base(88, 'B');
  std::string walked;
  std::vector<std::pair<std::string, std::string>> named;  // argument, output
  for (std::size_t length = 96; length <= 100; ++length) {
    const std::string d =
        base + "/" + std::string(length - base.size() - 1, char('m' + (length - 96)));
    std::string out;
    for (const char* f : {"a", "bc"}) {  // paths of length + 2 and + 3
      const std::string path = d + "/" + f;
      dir.write(path, "hit\r\n");
      if (path.size() <= 100) out += path + " hit\r\n";
    }
    walked += out;
    named.emplace_back(d, out);
  }
  ASSERT_EQ(std::count(walked.begin(), walked.end(), '\n'), 5);  // 96: 2, 97: 2, 98: 1
  const RunOptions o = inside(dir.root());
  expect_run(run_litseek({"-r", "hit", base}, o), walked);
  for (const auto& [argument, out] : named) {
    SCOPED_TRACE(argument.size());
    // At 99 and 100 characters nothing inside can be named.
    expect_run(run_litseek({"hit", argument}, o), out, out.empty() ? "No files found.\r\n" : "");
  }
}

// Files and subdirectories alternate at every level, so a file is closed
// right before each subdirectory's search begins: 2,800 directories, 5,200
// files, every one searched, in walk order.
TEST(WalkerEndToEnd, AlternatingTreeSearchesEveryFile) {
  TempDir dir;
  std::string expected;
  std::size_t directories = 0;
  // Seven files and seven subdirectories, alternating in name order, to
  // the fourth level; below that one file.
  auto build = [&](auto&& self, const std::string& path, int depth) -> void {
    if (depth == 4) {
      dir.write(path + "/e00", "hit\r\n");
      expected += path + "/e00 hit\r\n";
      return;
    }
    for (int i = 0; i < 14; ++i) {
      const std::string entry = path + (i < 10 ? "/e0" : "/e") + std::to_string(i);
      if (i % 2 == 0) {
        dir.write(entry, "hit\r\n");
        expected += entry + " hit\r\n";
      } else {
        dir.mkdir(entry);
        ++directories;
        self(self, entry, depth + 1);
      }
    }
  };
  build(build, "top", 0);
  ASSERT_GE(directories, 2000u);
  expect_run(run_litseek({"-r", "hit", "top"}, inside(dir.root())), expected);
}

// 20,000 arguments, a file and a directory in turn: every file named and
// every file in a named directory is searched, in argument order. (Long:
// making and removing the 30,000 entries takes seconds.)
TEST(WalkerLong, AlternatingFileAndDirectoryArguments) {
  TempDir dir;
  std::vector<std::string> args = {"hit"};
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    char file[24], sub[24];
    std::snprintf(file, sizeof file, "f%05d.txt", i);
    std::snprintf(sub, sizeof sub, "d%05d", i);
    write_file(dir.path(file), "hit\r\n");
    ASSERT_EQ(::mkdir(dir.path(sub).c_str(), 0755), 0);
    write_file(dir.path(std::string(sub) + "/in.txt"), "hit\r\n");
    args.push_back(file);
    args.push_back(sub);
    expected += std::string(file) + " hit\r\n" + sub + "/in.txt hit\r\n";
  }
  expect_run(run_litseek(args, inside(dir.root())), expected);
}

}  // namespace
}  // namespace litseek::test
