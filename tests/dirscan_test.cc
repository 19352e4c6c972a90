// The directory walker, with a visitor that records what it is handed: on
// real temporary trees, and through the host seam for the roots of the
// drive, which a test must never walk for real.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "args/dirscan.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::TempDir;
using Visits = std::vector<std::string>;

using test::bs;
using test::make_fifo;
using test::make_link;
using test::make_socket;

// A visit as its path, with " <dir>" after a directory's.
std::string shown(const BoundedString& path, const DirEntryRecord& record) {
  return std::string(bounded_view(path)) + (record.attributes & attr_directory ? " <dir>" : "");
}

Visits walk(std::string_view argument, std::string_view flags) {
  Visits seen;
  each_directory_member(bs(argument), bs(flags),
                        [&](const BoundedString& path, const DirEntryRecord& record) {
                          seen.push_back(shown(path, record));
                        });
  return seen;
}

HostCalls posix;

// Every test runs inside its own temporary directory: relative arguments,
// '.', "c:" and "c:." name the fixture's tree.
class Walker : public test::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    posix = host;
  }

  //   .hidden.c  a.c  b.txt  src.c/q.txt  sub/inner/y.txt  sub/x.c  sub/z.txt
  void make_tree() {
    for (const char* f : {".hidden.c", "a.c", "b.txt", "src.c/q.txt", "sub/inner/y.txt", "sub/x.c",
                          "sub/z.txt"})
      tmp_.write(f, "");
  }

};

TEST(WalkerParts, BackupOverWcspec) {
  struct Row {
    const char* argument;
    std::uint16_t separator_at;
    bool wildcard;
  };
  const Row rows[] = {
      {"", 0, false},
      {"abc", 0, false},
      {"*.c", 0, true},
      {"a?c", 0, true},
      {"sub/*.c", 4, true},
      {"sub\\a?", 4, true},
      {"a/b/c", 4, false},
      {"*/x.txt", 2, false},  // a wildcard before the last separator is not noticed
      {"c:*.c", 2, true},
      {"C:", 2, false},
      {"c:\\x\\*", 5, true},
      {"1:*.c", 0, true},   // ':' ends only a drive letter
      {"ab:*.c", 0, true},  // and only as the second character
      {"notes=*.txt", 0, true},
      {"\"+,;=[]*", 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.argument);
    WildcardSpan span = backup_over_wcspec(bs(r.argument));
    EXPECT_EQ(span.separator_at, r.separator_at);
    EXPECT_EQ(span.wildcard, r.wildcard);
  }
}

TEST(WalkerParts, StripDotPrefix) {
  struct Row {
    const char* pattern;
    const char* stripped;
  };
  const Row rows[] = {
      {"./*.c", "*.c"},     {"././x", "x"},        {".\\x", "x"},         {"./.", "."},
      {"./", "./"},         {"c:./*.*", "c:*.*"},  {"c:.\\./a", "c:a"},  {"c:./", "c:./"},
      {"../x", "../x"},     {".x/y", ".x/y"},      {"a/./b", "a/./b"},    {"", ""},
      // Fixed fault checked: a name holding ':' must not turn into a drive.
      {"./c:/*", "./c:/*"}, {"././C:\\x", "./C:\\x"}, {".:./*", ".:./*"},
      {"1:./x", "1:./x"},   {"./1:/x", "1:/x"},
      // Fixed fault checked: a '.' goes with its whole run of separators, or
      // a directory argument ending in one ("./" gives ".//*.*") would
      // search the root.
      {".//*.*", "*.*"},    {".\\/*.*", "*.*"},    {".//sub/*.*", "sub/*.*"},
      {"c:.//*.*", "c:*.*"}, {"C:.\\/*.*", "C:*.*"}, {"././/*.*", "*.*"},
      {"./sub//*.*", "sub//*.*"}, {"././/x", "x"}, {"././", "./"},
      {".//", ".//"},       {".///", ".///"},      {"c:.//", "c:.//"},
      {".//c:/x", ".//c:/x"},
      // Roots and parents keep their meaning.
      {"/*.*", "/*.*"},     {"//*.*", "//*.*"},    {"c:/*.*", "c:/*.*"},
      {"\\*.*", "\\*.*"}, {"..//*.*", "..//*.*"}, {"/./x", "/./x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    BoundedString s = bs(r.pattern);
    strip_dot_prefix(s);
    EXPECT_EQ(bounded_view(s), r.stripped);
  }
}

struct WalkRow {
  const char* name;
  const char* argument;
  const char* flags;
  Visits visits;
};

TEST_F(Walker, ArgumentForms) {
  make_tree();
  const Visits top = {".hidden.c", "a.c", "b.txt", "src.c <dir>", "sub <dir>"};
  auto prefixed = [&](const std::string& prefix) {
    Visits v;
    for (const std::string& t : top) v.push_back(prefix + t);
    return v;
  };
  const Visits sub_nr = {"sub/inner <dir>", "sub/inner/y.txt", "sub/x.c", "sub/z.txt"};
  const WalkRow rows[] = {
      {"Empty", "", "nR", {}},
      {"Blanks", "   ", "nR", {}},
      {"BareDrive", "c:", "n", prefixed("c:")},
      {"BareDriveUpper", "C:", "n", prefixed("C:")},
      {"DriveCurrent", "c:.", "n", prefixed("c:./")},
      {"Current", ".", "n", prefixed("./")},
      {"CurrentRecursive", ".", "nR",
       {"./.hidden.c", "./a.c", "./b.txt", "./src.c <dir>", "./src.c/q.txt", "./sub <dir>",
        "./sub/inner <dir>", "./sub/inner/y.txt", "./sub/x.c", "./sub/z.txt"}},
      {"Directory", "sub", "n", {"sub/inner <dir>", "sub/x.c", "sub/z.txt"}},
      {"DirectoryRecursive", "sub", "nR", sub_nr},
      {"DirectoryBackslash", "sub\\inner", "n", {"sub\\inner/y.txt"}},
      {"WildcardRecursive", "*.c", "nR", {".hidden.c", "a.c", "src.c <dir>", "src.c/q.txt"}},
      {"WildcardInDirectory", "sub/*.c", "n", {"sub/x.c"}},
      {"WildcardInDirectoryBackslash", "sub\\*.C", "n", {"sub\\x.c"}},
      {"WildcardOnDrive", "c:*.c", "n", {"c:.hidden.c", "c:a.c", "c:src.c <dir>"}},
      {"WildcardDotPrefix", "./*.c", "n", {"./.hidden.c", "./a.c", "./src.c <dir>"}},
      {"WildcardQuestion", "?.c", "n", {"a.c"}},
      {"WildcardNoMatch", "*.zzz", "nR", {}},
      {"FileAsTyped", "./a.c", "nR", {"./a.c"}},
      {"FileAsTypedRoundabout", "sub/../a.c", "n", {"sub/../a.c"}},
      {"FileWithoutFlags", "b.txt", "", {"b.txt"}},
      {"Missing", "nothere", "nR", {}},
      {"MissingInMissingDirectory", "no/where", "nR", {}},
      {"WildcardBeforeSeparator", "*/x.c", "n", {}},
      {"OtherDrive", "d:", "n", {}},
      {"OtherDriveRoot", "d:\\", "n", {}},
      {"OtherDriveWildcard", "d:*.c", "n", {}},
      {"OtherDriveFile", "d:a.c", "n", {}},
      {"FlagsUpperCase", "sub", "NR", sub_nr},
      {"FlagsLowerCase", "sub", "nr", sub_nr},
      {"FlagsOtherLettersIgnored", "sub", "xnq-r", sub_nr},
  };
  for (const WalkRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(walk(r.argument, r.flags), r.visits);
  }
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(Walker, NamedDirectoryUnderDNP) {
  tmp_.write("sub/inner/y.txt", "");
  tmp_.write("sub/x.c", "");
  const Visits contents = {"sub/inner <dir>", "sub/x.c"};
  const Visits before = {"sub <dir>", "sub/inner <dir>", "sub/x.c"};
  const Visits after = {"sub/inner <dir>", "sub/x.c", "sub <dir>"};
  const WalkRow rows[] = {
      {"None", "sub", "", before},
      {"N", "sub", "N", contents},
      {"P", "sub", "P", after},
      {"NP", "sub", "NP", contents},
      {"D", "sub", "D", {"sub <dir>"}},
      {"DClearsN", "sub", "DN", {"sub <dir>"}},
      {"DP", "sub", "DP", {"sub <dir>"}},
      {"DNP", "sub", "DNP", {"sub <dir>"}},
      {"R", "sub", "R", {"sub <dir>", "sub/inner <dir>", "sub/inner/y.txt", "sub/x.c"}},
      {"PR", "sub", "PR", {"sub/inner/y.txt", "sub/inner <dir>", "sub/x.c", "sub <dir>"}},
      // Subdirectories met by the search are handed on once, also under N.
      {"NPR", "sub", "NPR", {"sub/inner/y.txt", "sub/inner <dir>", "sub/x.c"}},
  };
  for (const WalkRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(walk(r.argument, r.flags), r.visits);
  }
}

// A scripted tree stands in for the host's root, so the root forms are
// walked without touching the real one.
struct FakeNode {
  bool directory;
  std::vector<std::string> children;
};
std::map<std::string, FakeNode> fake_tree;
std::vector<std::string> fake_asked;  // every path the layer asked about

std::string fake_key(const char* path) {
  fake_asked.emplace_back(path);
  std::string key(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

int fake_stat(const char* path, struct stat* st) {
  auto it = fake_tree.find(fake_key(path));
  if (it == fake_tree.end()) {
    errno = ENOENT;
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  st->st_mode = it->second.directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  return 0;
}

int fake_read_dir(const char* path, std::vector<std::string>* names,
                  std::vector<unsigned char>*) {
  auto it = fake_tree.find(fake_key(path));
  if (it == fake_tree.end() || !it->second.directory) {
    errno = it == fake_tree.end() ? ENOENT : ENOTDIR;
    return -1;
  }
  names->assign(it->second.children.begin(), it->second.children.end());
  names->insert(names->end(), {".", ".."});
  return 0;
}

TEST_F(Walker, RootFormsThroughTheSeam) {
  fake_tree = {
      {"/", {true, {"f.txt", "etc", "bin"}}},
      {"/bin", {true, {"ls"}}},
      {"/bin/ls", {false, {}}},
      {"/etc", {true, {"passwd"}}},
      {"/etc/passwd", {false, {}}},
      {"/f.txt", {false, {}}},
  };
  fake_asked.clear();
  host.stat = fake_stat;
  host.lstat = fake_stat;
  host.read_dir = fake_read_dir;
  host.writable = [](const char*, const struct stat*) { return 1; };
  auto flat = [](const std::string& root) {
    return Visits{root + "bin <dir>", root + "etc <dir>", root + "f.txt"};
  };
  auto deep = [](const std::string& root) {
    return Visits{root + "bin <dir>", root + "bin/ls",     root + "etc <dir>",
                  root + "etc/passwd", root + "f.txt"};
  };
  // The root itself is never handed on, whatever the flags.
  const WalkRow rows[] = {
      {"Slash", "/", "n", flat("/")},
      {"Backslash", "\\", "n", flat("\\")},
      {"DriveSlash", "c:/", "n", flat("c:/")},
      {"DriveBackslash", "C:\\", "n", flat("C:\\")},
      {"SlashNoFlags", "/", "", flat("/")},
      {"SlashD", "/", "D", flat("/")},
      {"SlashRecursive", "/", "nR", deep("/")},
      {"BackslashRecursive", "\\", "nR", deep("\\")},
      {"DriveSlashRecursive", "c:/", "nR", deep("c:/")},
      {"DriveBackslashRecursive", "c:\\", "nR", deep("c:\\")},
      {"SlashAfterContents", "/", "PR",
       {"/bin/ls", "/bin <dir>", "/etc/passwd", "/etc <dir>", "/f.txt"}},
      {"OtherDriveRoot", "a:/", "nR", {}},
  };
  for (const WalkRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(walk(r.argument, r.flags), r.visits);
  }
  for (const std::string& asked : fake_asked) EXPECT_EQ(asked[0], '/') << asked;
}

TEST_F(Walker, NamesWithPunctuationAreNotSplit) {
  // Linux names may hold the characters a DOS name cannot; a wildcard
  // argument must hand on the name found, not a prefix doubled before it.
  for (const char* f : {"notes=a.txt", "a+b.txt", "x[1].txt", "k;v.txt", "p,q.txt", "q\"r.txt",
                        "ab:c.txt", "d/notes=b.txt"})
    tmp_.write(f, "");
  const WalkRow rows[] = {
      {"Equals", "notes=*.txt", "n", {"notes=a.txt"}},
      {"Plus", "a+*", "n", {"a+b.txt"}},
      {"Brackets", "x[1]*", "n", {"x[1].txt"}},
      {"Semicolon", "k;*", "n", {"k;v.txt"}},
      {"Comma", "p,*", "n", {"p,q.txt"}},
      {"Quote", "q\"*", "n", {"q\"r.txt"}},
      {"ColonNotSecond", "ab:*", "n", {"ab:c.txt"}},
      {"InDirectory", "d/notes=*.txt", "n", {"d/notes=b.txt"}},
  };
  for (const WalkRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(walk(r.argument, r.flags), r.visits);
  }
}

TEST_F(Walker, OnlyDotAndDotDotAreSkipped) {
  for (const char* f : {"d/v1.", "d/notes..", "d/...", "d/.x", "d/e/z"}) tmp_.write(f, "");
  EXPECT_EQ(walk("d", "n"), (Visits{"d/...", "d/.x", "d/e <dir>", "d/notes..", "d/v1."}));
  EXPECT_EQ(walk("d/*.", "n"), (Visits{"d/...", "d/notes..", "d/v1."}));
  EXPECT_EQ(walk("d/v1.", "n"), (Visits{"d/v1."}));
}

TEST_F(Walker, LongNamesAreHandedOnWhole) {
  const std::string name = std::string(60, 'w') + ".txt";
  tmp_.write("l/" + name, "");
  EXPECT_EQ(walk("l", "n"), (Visits{"l/" + name}));
  EXPECT_EQ(walk("l/*.TXT", "n"), (Visits{"l/" + name}));
}

TEST_F(Walker, LinkLoopsEndAndRealEntriesComeOnce) {
  tmp_.write("t/f.txt", "");
  tmp_.write("t/d/g.txt", "");
  make_link("..", tmp_.path("t/d/up"));
  make_link(".", tmp_.path("t/loop"));
  make_link("self", tmp_.path("t/self"));
  make_link("d", tmp_.path("t/ld"));
  make_link("f.txt", tmp_.path("t/lf"));
  // A link to a file is a file; links to directories are never entered.
  EXPECT_EQ(walk("t", "nR"), (Visits{"t/d <dir>", "t/d/g.txt", "t/f.txt", "t/lf"}));
  // A link named in an argument is followed; one that cannot be followed is
  // handed on as itself (opening it will fail).
  EXPECT_EQ(walk("t/ld", "nR"), (Visits{"t/ld/g.txt"}));
  EXPECT_EQ(walk("t/self", "nR"), (Visits{"t/self"}));
}

TEST_F(Walker, FifosSocketsAndUnreadableDirectoriesDoNotStopTheWalk) {
  for (const char* f : {"u/a.txt", "u/locked/hidden.txt", "u/m/n.txt", "u/z.txt"})
    tmp_.write(f, "");
  make_fifo(tmp_.path("u/fifo"));
  make_socket("u/sock");
  // Tests may run as root, where mode 000 does not stop a read: the seam
  // refuses to list the one directory.
  host.read_dir = [](const char* path, std::vector<std::string>* names,
                     std::vector<unsigned char>* kinds) {
    if (std::strstr(path, "locked") != nullptr) {
      errno = EACCES;
      return -1;
    }
    return posix.read_dir(path, names, kinds);
  };
  EXPECT_EQ(walk("u", "nR"),
            (Visits{"u/a.txt", "u/locked <dir>", "u/m <dir>", "u/m/n.txt", "u/z.txt"}));
  EXPECT_EQ(walk("u/locked", "nR"), Visits{});
  EXPECT_EQ(find_searches_open(), 0u);
}

// Every path of at most 100 characters is reached, and no longer one: a
// directory whose path with "/*.*" would pass 100 characters (97 to 100)
// is searched with "*", which finds the same names; below 99 and 100 no
// name can fit.
TEST_F(Walker, EveryPathOfAtMostHundredCharactersIsReached) {
  const std::string base(88, 'L');
  struct Row {
    std::size_t length;  // of the directory's path
    Visits reached;      // its entries, behind the path and '/'
  };
  // Paths of the entries: length + 2 ("a"), + 3 ("a.", "bc"), + 4 ("def").
  const Row rows[] = {
      {95, {"a", "a.", "bc", "def"}},
      {96, {"a", "a.", "bc", "def"}},  // "*.*" fits exactly
      {97, {"a", "a.", "bc"}},         // "*" instead; "def" would take 101
      {98, {"a"}},
      {99, {}},
      {100, {}},
  };
  std::vector<std::string> dirs;
  for (const Row& r : rows) {
    dirs.push_back(base + "/" + std::string(r.length - base.size() - 1, char('m' + dirs.size())));
    ASSERT_EQ(dirs.back().size(), r.length);
    for (const char* f : {"a", "a.", "bc", "def"}) tmp_.write(dirs.back() + "/" + f, "");
  }
  Visits whole;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(dirs[i].size());
    Visits named;
    for (const std::string& f : rows[i].reached) named.push_back(dirs[i] + "/" + f);
    EXPECT_EQ(walk(dirs[i], "n"), named);
    EXPECT_EQ(walk(dirs[i], "nR"), named);
    if (dirs[i].size() <= 98) {
      EXPECT_EQ(walk(dirs[i] + "/*", "n"), named);
    }
    whole.push_back(dirs[i] + " <dir>");
    whole.insert(whole.end(), named.begin(), named.end());
  }
  // Met under R: each directory is handed on, its entries follow it.
  EXPECT_EQ(walk(base, "nR"), whole);
}

TEST_F(Walker, PathOfExactlyHundredCharactersNamesItsOwnFile) {
  // A name cut to 99 characters would open the decoy beside it.
  const std::string dir(60, 'D');
  const std::string hundred = dir + "/" + std::string(38, 'x') + "y";
  const std::string decoy = hundred.substr(0, 99);
  ASSERT_EQ(hundred.size(), 100u);
  tmp_.write(hundred, "real");
  tmp_.write(decoy, "decoy");
  std::vector<std::pair<std::string, std::string>> opened;
  auto open_each = [&](const BoundedString& path, const DirEntryRecord&) {
    std::uint16_t h = dos_open(path, 0);
    ASSERT_EQ(io_status, 0) << bounded_view(path);
    char buf[16];
    std::size_t n = dos_read(h, buf, sizeof buf);
    dos_close(h);
    opened.emplace_back(bounded_view(path), std::string(buf, n));
  };
  each_directory_member(bs(dir), bs("n"), open_each);
  each_directory_member(bs(hundred), bs("n"), open_each);
  each_directory_member(bs(dir + "/*y"), bs("n"), open_each);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {decoy, "decoy"}, {hundred, "real"}, {hundred, "real"}, {hundred, "real"}};
  EXPECT_EQ(opened, expected);
}

TEST_F(Walker, VisitorMaySearchDirectoriesItself) {
  make_tree();
  const Visits plain = walk(".", "nR");
  Visits seen;
  int inner_found = 0;
  each_directory_member(bs("."), bs("nR"), [&](const BoundedString& path, const DirEntryRecord& r) {
    seen.push_back(shown(path, r));
    DirEntryRecord mine;
    dos_set_dta(&mine);
    for (dos_find_first(bs("sub/*.*"), 0x3F); io_status == 0; dos_find_next()) ++inner_found;
  });
  EXPECT_EQ(seen, plain);
  EXPECT_EQ(inner_found, static_cast<int>(5 * seen.size()));  // ".", "..", inner, x.c, z.txt
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(Walker, BuffersAreReleasedAsLevelsEnd) {
  make_tree();
  const std::size_t at_rest = arena_in_use();
  std::map<std::string, std::size_t> in_use;
  each_directory_member(bs("sub"), bs("nR"), [&](const BoundedString& path, const DirEntryRecord&) {
    in_use[std::string(bounded_view(path))] = arena_in_use();
  });
  // The path and one pattern buffer per level open at the time of the visit.
  EXPECT_GT(in_use["sub/inner/y.txt"], in_use["sub/inner"]);
  EXPECT_EQ(in_use["sub/x.c"], in_use["sub/inner"]);
  EXPECT_EQ(in_use["sub/z.txt"], in_use["sub/x.c"]);
  EXPECT_GT(in_use["sub/x.c"], at_rest);
  EXPECT_EQ(arena_in_use(), at_rest);
  walk("*.c", "nR");
  walk("nothere", "nR");
  walk(".", "nR");
  EXPECT_EQ(arena_in_use(), at_rest);
}

}  // namespace
}  // namespace litseek
