// Find first, find next, get attributes and the transfer address, on real
// temporary trees and, for what a real host cannot be made to show, through
// the host seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/find_internal.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::TempDir;

using test::bs;
using test::make_fifo;
using test::make_link;
using test::make_socket;

// The POSIX table as the fixture found it, for wrappers that change one
// answer and pass the rest on.
HostCalls posix;

struct Entry {
  std::string name;
  int attributes;
  std::uint32_t size;
};

struct Search {
  std::uint16_t first_status;  // io_status after find first
  std::uint16_t last_status;   // io_status of the find that ended it
  std::vector<std::string> names;
  std::vector<Entry> entries;
};

// Runs one search to its end with a record of its own.
Search search_all(std::string_view pattern, std::uint16_t mask = 0x3F) {
  Search s;
  DirEntryRecord record;
  dos_set_dta(&record);
  dos_find_first(bs(pattern), mask);
  s.first_status = io_status;
  while (io_status == 0) {
    s.names.emplace_back(record.name);
    s.entries.push_back({record.name, record.attributes, record.size});
    dos_set_dta(&record);
    dos_find_next();
  }
  s.last_status = io_status;
  return s;
}

// Each test runs inside its own temporary directory, so relative patterns
// and the drive's current directory ("c:") name the fixture's tree.
class DosFind : public test::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    posix = host;
  }

  // k/: one entry of every kind a directory can hold.
  void make_kinds() {
    tmp_.write("k/f", "12345");
    tmp_.mkdir("k/d");
    make_link("f", "k/lf");
    make_link("d", "k/ld");
    make_link("nowhere", "k/lb");
    make_link("ll", "k/ll");
    make_link("/dev/null", "k/ln");
    make_fifo("k/p");
    make_socket("k/s");
    tmp_.write("k/trail ", "");
    tmp_.write("k/back\\slash", "");
    tmp_.write("k/c:x", "");
    tmp_.write("k/Q:y", "");
    tmp_.write("k/1:x", "");
  }

};

TEST_F(DosFind, WildcardsMatchInAscendingByteOrder) {
  for (const char* name : {"Zeta", "alpha.c", "Beta.C", "gamma", "v1.", "notes..", "x.y.z",
                           ".dot", "ab", "abc", "\xC3\xA9t\xC3\xA9"})
    tmp_.write(std::string("o/") + name, "");
  const std::vector<std::string> every = {".",     "..",      ".dot", "Beta.C", "Zeta",
                                          "ab",    "abc",     "alpha.c", "gamma", "notes..",
                                          "v1.",   "x.y.z",   "\xC3\xA9t\xC3\xA9"};
  struct Row {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"o/*.*", every},  // also the names without a dot
      {"o/*", every},
      {"o/*.c", {"Beta.C", "alpha.c"}},
      {"o/*.C", {"Beta.C", "alpha.c"}},
      {"o/A*", {"ab", "abc", "alpha.c"}},
      {"o/?b", {"ab"}},
      {"o/a?", {"ab"}},
      {"o/??", {"..", "ab"}},
      {"o/*.", {".", "..", "notes..", "v1."}},
      {"o/x*z", {"x.y.z"}},
      {"o/*a*a*", {"alpha.c", "gamma"}},
      {"o/\xC3\xA9*", {"\xC3\xA9t\xC3\xA9"}},
      {"o\\*.c", {"Beta.C", "alpha.c"}},
      {"c:o/*.c", {"Beta.C", "alpha.c"}},
      {"o/*.c   ", {"Beta.C", "alpha.c"}},  // trailing blanks are no part of a name
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    Search s = search_all(r.pattern);
    EXPECT_EQ(s.first_status, 0);
    EXPECT_EQ(s.last_status, dos_error::no_more_files);
    EXPECT_EQ(s.names, r.names);
  }
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(DosFind, WildcardSearchKeepsOnlyEntriesThatCanBeOpenedAgain) {
  make_kinds();
  // Links to files come back as files with their target's size; links to
  // directories, devices or nothing, FIFOs, sockets and names the name rule
  // would read differently are left out.
  const std::vector<Entry> with_directories = {
      {".", 0x10, 0}, {"..", 0x10, 0}, {"1:x", 0x20, 0},
      {"d", 0x10, 0}, {"f", 0x20, 5},  {"lf", 0x20, 5}};
  Search s = search_all("k/*");
  ASSERT_EQ(s.entries.size(), with_directories.size()) << ::testing::PrintToString(s.names);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    EXPECT_EQ(s.entries[i].name, with_directories[i].name);
    EXPECT_EQ(s.entries[i].attributes, with_directories[i].attributes) << s.entries[i].name;
    if (!(with_directories[i].attributes & attr_directory)) {
      EXPECT_EQ(s.entries[i].size, with_directories[i].size) << s.entries[i].name;
    }
  }
  // A mask without the directory bit omits directories.
  EXPECT_EQ(search_all("k/*", 0x27).names, (std::vector<std::string>{"1:x", "f", "lf"}));
}

TEST_F(DosFind, NameWithoutWildcardsIsLookedUpExactly) {
  make_kinds();
  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  std::string root_form = std::string("C:") + here + "\\k\\f";
  struct Row {
    std::string pattern;
    std::uint16_t mask;
    std::uint16_t status;
    const char* name;  // the record's name when found
    int attributes;
  };
  const Row rows[] = {
      {"k/f", 0x3F, 0, "f", 0x20},
      {"k/p", 0x3F, 0, "p", 0x00},     // a FIFO the user names is found
      {"k/d", 0x3F, 0, "d", 0x10},
      {"k/ld", 0x3F, 0, "ld", 0x10},   // a named link is followed
      {"k/lf", 0x3F, 0, "lf", 0x20},
      {"k\\f", 0x3F, 0, "f", 0x20},
      {"c:k/f", 0x3F, 0, "f", 0x20},
      {root_form, 0x3F, 0, "f", 0x20},
      {"k/f   ", 0x3F, 0, "f", 0x20},
      {"k/d", 0x27, dos_error::file_not_found, nullptr, 0},
      {"k/F", 0x3F, dos_error::file_not_found, nullptr, 0},  // as the host spells it
      {"k/lb", 0x3F, 0, "lb", 0x00},   // a link that cannot be followed is
      {"k/ll", 0x3F, 0, "ll", 0x00},   // still an entry: found as itself
      {"k/missing", 0x3F, dos_error::file_not_found, nullptr, 0},
      {"k/", 0x3F, dos_error::file_not_found, nullptr, 0},
      {"", 0x3F, dos_error::file_not_found, nullptr, 0},
      {"nodir/x", 0x3F, dos_error::path_not_found, nullptr, 0},
      {"k/f/x", 0x3F, dos_error::path_not_found, nullptr, 0},
      {"d:k/f", 0x3F, dos_error::invalid_drive, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    DirEntryRecord record;
    std::memset(&record, 0x5A, sizeof record);
    dos_set_dta(&record);
    dos_find_first(bs(r.pattern), r.mask);
    EXPECT_EQ(io_status, r.status);
    if (r.name != nullptr) {
      EXPECT_STREQ(record.name, r.name);
      EXPECT_EQ(record.attributes, r.attributes);
    }
    // An exact look-up keeps no search state: there is nothing to go on with.
    EXPECT_EQ(find_searches_open(), 0u);
    dos_find_next();
    EXPECT_EQ(io_status, dos_error::no_more_files);
  }
}

// The lowest descriptor free now: what the next open would get.
int next_descriptor() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// A regular file that a listing names, and a file named exactly, are opened
// by the search itself for the open that follows; that open gets the very
// descriptor (the number a fresh open would have had), and any other call
// closes it: no descriptor outlives the search, whatever the caller does.
TEST_F(DosFind, DescriptorsOpenedByTheSearchGoToTheOpenOrAreClosed) {
  files_ahead_enabled = false;  // the search's own opens, not the workers'
  tmp_.write("o/a", "1\r\n");
  tmp_.write("o/b", "2\r\n");
  tmp_.mkdir("o/c");
  const int free_before = next_descriptor();
  DirEntryRecord record{};
  dos_set_dta(&record);
  dos_find_first(bs("o/*"), 0x3F);  // ".", the directory itself
  dos_find_next();                  // ".."
  dos_find_next();
  ASSERT_STREQ(record.name, "a");
  const std::uint16_t h = dos_open(bs("o/a"), 0);
  EXPECT_EQ(h, free_before) << "the number a fresh open gets";
  dos_close(h);
  dos_find_next();
  ASSERT_STREQ(record.name, "b");  // found, and never opened
  dos_find_next();
  ASSERT_STREQ(record.name, "c");
  EXPECT_EQ(next_descriptor(), free_before) << "b's descriptor is closed";
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);
  EXPECT_EQ(next_descriptor(), free_before);

  // An exact name: looked at, found, then opened by another name.
  EXPECT_EQ(dos_get_attributes(bs("o/a")), attr_archive);
  dos_find_first(bs("o/a"), 0x3F);
  ASSERT_EQ(io_status, 0);
  const std::uint16_t other = dos_open(bs("o/b"), 0);
  EXPECT_EQ(other, free_before);
  dos_close(other);
  EXPECT_EQ(next_descriptor(), free_before);
  // Looked at and then searched for something else.
  dos_get_attributes(bs("o/a"));
  dos_find_first(bs("o/*"), 0x3F);
  while (io_status == 0) dos_find_next();
  EXPECT_EQ(next_descriptor(), free_before);
}

// The host's opens and descriptor status calls, counted.
struct OpenCalls {
  int follow = 0;    // open_read
  int nofollow = 0;  // open_read_nofollow
  int fstat = 0;
  bool operator==(const OpenCalls&) const = default;
};
OpenCalls open_calls;

void count_open_calls() {
  host.open_read = [](const char* path) {
    ++open_calls.follow;
    return posix.open_read(path);
  };
  host.open_read_nofollow = [](const char* path) {
    ++open_calls.nofollow;
    return posix.open_read_nofollow(path);
  };
  host.fstat = [](int fd, struct stat* st) {
    ++open_calls.fstat;
    return posix.fstat(fd, st);
  };
}

void find(const char* pattern) {
  static DirEntryRecord record;
  dos_set_dta(&record);
  dos_find_first(bs(pattern), 0x3F);
  ASSERT_EQ(io_status, 0) << pattern;
}

// A listing that tells no entry's kind.
int listing_without_kinds(const char* path, std::vector<std::string>* names,
                          std::vector<unsigned char>*) {
  std::vector<unsigned char> kinds;
  return posix.read_dir(path, names, &kinds);
}

// What the open of a name asks the host, after each way the directory
// services can have come by it, and the handle number it gives: always the
// number a fresh open gets, with nothing else held open. What was noted for
// the name is taken once: a second open of it asks the host as for any name.
TEST_F(DosFind, OpenAfterTheSearchAsksTheHostOnlyForWhatItDoesNotKnow) {
  tmp_.write("o/f", "1\r\n");
  tmp_.write("o/g", "2\r\n");
  tmp_.mkdir("o/d");
  make_link("f", "o/l");
  make_fifo("o/p");
  count_open_calls();
  struct Row {
    const char* how;
    void (*before)();  // what the program does before the open
    const char* name;  // then opened, twice
    OpenCalls calls;   // of the first open
    std::uint16_t status;
  };
  const OpenCalls by_name = {1, 0, 1};  // opened by the name, then described
  const Row rows[] = {
      {"a file of a listing: its descriptor", [] { find("o/f*"); }, "o/f", {}, 0},
      {"a file of a listing that tells no kinds: never through a link",
       [] {
         host.read_dir = listing_without_kinds;
         find("o/f*");
       },
       "o/f", {0, 1, 0}, 0},
      {"a link of a listing: its target described again", [] { find("o/l*"); }, "o/l", by_name,
       0},
      {"a file named exactly", [] { find("o/f"); }, "o/f", {1, 0, 0}, 0},
      {"a file looked at, then named: its descriptor",
       [] {
         dos_get_attributes(bs("o/f"));
         find("o/f");
       },
       "o/f", {}, 0},
      {"a directory of a listing", [] { find("o/d*"); }, "o/d", {}, dos_error::access_denied},
      {"a directory named exactly", [] { find("o/d"); }, "o/d", {}, dos_error::access_denied},
      {"a FIFO named exactly", [] { find("o/p"); }, "o/p", by_name, 0},
      {"nothing searched", [] {}, "o/f", by_name, 0},
      {"another file of a listing: its descriptor closed first", [] { find("o/f*"); }, "o/g",
       by_name, 0},
      {"another file looked at: its descriptor closed first",
       [] { dos_get_attributes(bs("o/f")); }, "o/g", by_name, 0},
      {"a file looked at but never searched for", [] { dos_get_attributes(bs("o/f")); }, "o/f",
       by_name, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    const int fresh = next_descriptor();
    r.before();
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE(open == 1 ? "first open" : "second open");
      open_calls = {};
      const std::uint16_t h = dos_open(bs(r.name), 0);
      EXPECT_EQ(io_status, r.status);
      EXPECT_EQ(open_calls, open == 1 ? r.calls : by_name);
      if (r.status == 0) {
        EXPECT_EQ(h, fresh);
        dos_close(h);
      }
    }
    host.read_dir = posix.read_dir;
    dos_find_next();  // ends a search with wildcards
    EXPECT_EQ(next_descriptor(), fresh);
  }
}

// A file argument's three calls, get attributes, find first and the open,
// each given the name as typed: the name typed alike finds and opens what
// get attributes looked at, with no host call after its own, and clears a
// status left from before; typed otherwise but naming the same host path,
// it does the same; and a name with wildcards typed alike is still a search.
TEST_F(DosFind, FileArgumentTypedAgainTakesWhatGetAttributesLookedAt) {
  tmp_.write("o/f", "1\r\n");
  tmp_.write("o/w*", "2\r\n");
  tmp_.write("o/wa", "3\r\n");
  count_open_calls();
  struct Row {
    const char* how;
    const char* looked_at;  // given to get attributes
    const char* found;      // then to find first
    const char* opened;     // then to the open
  };
  const Row rows[] = {
      {"typed alike", "o/f", "o/f", "o/f"},
      {"found with blanks behind", "o/f", "o/f  ", "o/f"},
      {"found and opened by other spellings", "o/f", "o\\f", "c:o/f"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    const int fresh = next_descriptor();
    EXPECT_EQ(dos_get_attributes(bs(r.looked_at)), attr_archive);
    open_calls = {};
    DirEntryRecord record{};
    dos_set_dta(&record);
    io_status = dos_error::no_more_files;  // a status left from before
    dos_find_first(bs(r.found), 0x3F);
    EXPECT_EQ(io_status, 0);
    EXPECT_STREQ(record.name, "f");
    EXPECT_EQ(std::uint32_t{record.size}, 3u);
    io_status = dos_error::no_more_files;
    const std::uint16_t h = dos_open(bs(r.opened), 0);
    EXPECT_EQ(io_status, 0);
    EXPECT_EQ(h, fresh);
    EXPECT_EQ(open_calls, OpenCalls{}) << "the descriptor get attributes opened";
    dos_close(h);
    EXPECT_EQ(next_descriptor(), fresh);
  }
  // A name that is a pattern as well: looked at as the file it names, then
  // searched for, every match in turn.
  EXPECT_EQ(dos_get_attributes(bs("o/w*")), attr_archive);
  DirEntryRecord record{};
  dos_set_dta(&record);
  dos_find_first(bs("o/w*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(record.name, "w*");
  dos_find_next();
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(record.name, "wa");
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);
}

// The match itself, for what no tree above shows: a '*' given back more
// than once, patterns longer than the name, case folded for ASCII only.
TEST_F(DosFind, NameMatch) {
  struct Row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Row rows[] = {
      {"*", "", true},        {"?", "", false},         {"?", "ab", false},
      {"*ab", "aab", true},   {"a*b*c", "abbbc", true}, {"a*b*c", "abcb", false},
      {"*.*", "noext", true}, {"*.?", "a.", false},     {"*.", "a.", true},
      {"**a", "ba", true},    {"A?C", "abc", true},     {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(name_matches(r.pattern, r.name), r.matches) << r.pattern << " " << r.name;
  }
}

TEST_F(DosFind, FailedWildcardSearches) {
  make_kinds();
  struct Row {
    const char* pattern;
    std::uint16_t status;
  };
  const Row rows[] = {
      {"k/*.zzz", dos_error::no_more_files},
      {"nodir/*", dos_error::path_not_found},
      {"k/f/*", dos_error::path_not_found},
      {"k/ll/*", dos_error::path_not_found},
      {"a:*.*", dos_error::invalid_drive},
      {"A:\\*.*", dos_error::invalid_drive},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    Search s = search_all(r.pattern);
    EXPECT_EQ(s.first_status, r.status);
    EXPECT_TRUE(s.names.empty());
    EXPECT_EQ(find_searches_open(), 0u);
  }
}

TEST_F(DosFind, DirectoryThatCannotBeReadGivesAccessDenied) {
  tmp_.write("k/f", "");
  host.read_dir = [](const char*, std::vector<std::string>*, std::vector<unsigned char>*) {
    errno = EACCES;
    return -1;
  };
  Search s = search_all("k/*");
  EXPECT_EQ(s.first_status, dos_error::access_denied);
  EXPECT_TRUE(s.names.empty());
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(DosFind, RecordFields) {
  tmp_.write("t.txt", "abc");
  struct Row {
    int year, month, day, hour, minute, second;
    std::uint16_t time, date;
  };
  const Row rows[] = {
      {2021, 3, 4, 5, 6, 8, (5 << 11) | (6 << 5) | 4, (41 << 9) | (3 << 5) | 4},
      {2021, 3, 4, 5, 6, 59, (5 << 11) | (6 << 5) | 29, (41 << 9) | (3 << 5) | 4},  // same minute
      {2021, 3, 4, 5, 7, 0, (5 << 11) | (7 << 5) | 0, (41 << 9) | (3 << 5) | 4},    // the next
      {2021, 12, 31, 23, 59, 59, (23 << 11) | (59 << 5) | 29, (41 << 9) | (12 << 5) | 31},
      {1980, 1, 1, 0, 0, 1, 0, (1 << 5) | 1},
      {1975, 6, 15, 12, 0, 0, 0, (1 << 5) | 1},  // before DOS's epoch: held at its start
      {2110, 6, 15, 12, 0, 0, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.year);
    struct tm local = {};
    local.tm_year = r.year - 1900;
    local.tm_mon = r.month - 1;
    local.tm_mday = r.day;
    local.tm_hour = r.hour;
    local.tm_min = r.minute;
    local.tm_sec = r.second;
    local.tm_isdst = -1;
    struct timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "t.txt", times, 0), 0);
    for (const char* pattern : {"t.txt", "t.*"}) {
      SCOPED_TRACE(pattern);
      DirEntryRecord record;
      dos_set_dta(&record);
      dos_find_first(bs(pattern), 0x3F);
      ASSERT_EQ(io_status, 0);
      EXPECT_EQ(std::uint16_t{record.time}, r.time);
      EXPECT_EQ(std::uint16_t{record.date}, r.date);
      EXPECT_EQ(std::uint32_t{record.size}, 3u);
      EXPECT_EQ(record.attributes, attr_archive);
    }
  }
}

TEST_F(DosFind, SizeIsCutToThirtyTwoBitsAndUnwritableIsReadOnly) {
  tmp_.write("big", "");
  // A file of 4 GiB and 5 bytes, and a host that refuses writes to it.
  host.stat = [](const char* path, struct stat* st) {
    int r = posix.stat(path, st);
    st->st_size = (off_t{1} << 32) + 5;
    return r;
  };
  host.lstat = [](const char* path, struct stat* st) {
    int r = posix.lstat(path, st);
    st->st_size = (off_t{1} << 32) + 5;
    return r;
  };
  // A regular file of a listing is described by its descriptor's status.
  host.fstat = [](int fd, struct stat* st) {
    int r = posix.fstat(fd, st);
    st->st_size = (off_t{1} << 32) + 5;
    return r;
  };
  host.writable = [](const char*, const struct stat*) { return 0; };
  for (const char* pattern : {"big", "b*"}) {
    SCOPED_TRACE(pattern);
    DirEntryRecord record;
    dos_set_dta(&record);
    dos_find_first(bs(pattern), 0x3F);
    ASSERT_EQ(io_status, 0);
    EXPECT_EQ(std::uint32_t{record.size}, 5u);
    EXPECT_EQ(record.attributes, attr_archive | attr_read_only);
  }
  EXPECT_EQ(dos_get_attributes(bs("big")), attr_archive | attr_read_only);
}

TEST_F(DosFind, LongHostNamesComeBackWhole) {
  const std::string longest(255, 'n');
  tmp_.write("l/" + longest, "");
  Search s = search_all("l/n*");
  ASSERT_EQ(s.names.size(), 1u);
  EXPECT_EQ(s.names[0], longest);
}

TEST_F(DosFind, NestedSearchesKeepTheirOwnPlace) {
  for (const char* name : {"a1", "a2", "a3"}) tmp_.write(std::string("a/") + name, "");
  for (const char* name : {"b1", "b2"}) tmp_.write(std::string("b/") + name, "");
  const std::vector<std::string> a = search_all("a/*").names;
  const std::vector<std::string> b = search_all("b/*").names;
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 4u);

  // The outer search runs over a/, and between two of its finds a whole
  // inner search runs over b/ with its own record.
  std::vector<std::string> outer_seen, inner_seen;
  DirEntryRecord outer;
  dos_set_dta(&outer);
  dos_find_first(bs("a/*"), 0x3F);
  while (io_status == 0) {
    outer_seen.emplace_back(outer.name);
    DirEntryRecord inner;
    dos_set_dta(&inner);
    for (dos_find_first(bs("b/*"), 0x3F); io_status == 0; dos_find_next())
      inner_seen.emplace_back(inner.name);
    dos_set_dta(&outer);
    dos_find_next();
  }
  EXPECT_EQ(outer_seen, a);
  std::vector<std::string> expected_inner;
  for (std::size_t i = 0; i < a.size(); ++i)
    expected_inner.insert(expected_inner.end(), b.begin(), b.end());
  EXPECT_EQ(inner_seen, expected_inner);
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(DosFind, StaleAndUninitialisedRecordsAreRefused) {
  for (const char* name : {"x1", "x2", "x3"}) tmp_.write(std::string("x/") + name, "");

  DirEntryRecord never_used;
  std::memset(&never_used, 0xA5, sizeof never_used);
  dos_set_dta(&never_used);
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);

  // A copy taken while the search was open, used after that search ended and
  // another took its slot: refused, and the other search goes on untouched.
  DirEntryRecord first;
  dos_set_dta(&first);
  dos_find_first(bs("x/*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  DirEntryRecord stale = first;
  while (io_status == 0) dos_find_next();
  DirEntryRecord second;
  dos_set_dta(&second);
  dos_find_first(bs("x/*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  ASSERT_STREQ(second.name, ".");
  dos_set_dta(&stale);
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);
  dos_set_dta(&second);
  dos_find_next();
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(second.name, "..");

  // The ended search's own record stays ended.
  dos_set_dta(&first);
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);

  // A record from before the layer was reset names nothing.
  DirEntryRecord before_reset = second;
  reset_find_state();
  dos_set_dta(&before_reset);
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);
}

TEST_F(DosFind, SlotsAreFreedWhenSearchesEnd) {
  tmp_.write("x/a", "");
  for (int i = 0; i < 200; ++i) {
    Search s = search_all("x/*");
    ASSERT_EQ(s.names.size(), 3u);
  }
  EXPECT_EQ(find_searches_open(), 0u);
  // A search left open is ended by the next find first into its record.
  DirEntryRecord record;
  dos_set_dta(&record);
  for (int i = 0; i < 10; ++i) dos_find_first(bs("x/*"), 0x3F);
  EXPECT_EQ(find_searches_open(), 1u);
  dos_find_first(bs("x/a"), 0x3F);
  EXPECT_EQ(find_searches_open(), 0u);
}

TEST_F(DosFind, EntryGoneAfterFindFirstIsPassedOver) {
  files_ahead_enabled = false;  // the program's own lookups (read ahead: below)
  for (const char* name : {"a1", "b1", "c1"}) tmp_.write(std::string("r/") + name, "");
  DirEntryRecord record;
  dos_set_dta(&record);
  dos_find_first(bs("r/?1"), 0x3F);
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(record.name, "a1");
  ASSERT_EQ(::unlink("r/b1"), 0);
  dos_find_next();
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(record.name, "c1");
  dos_find_next();
  EXPECT_EQ(io_status, dos_error::no_more_files);
}

TEST_F(DosFind, GetAttributes) {
  make_kinds();
  // A name of exactly 100 characters reaches the host whole: beside it lies
  // a decoy named by its first 99.
  const std::string dir(60, 'h');
  const std::string hundred = dir + "/" + std::string(38, 'x') + "y";
  const std::string decoy = hundred.substr(0, 99);
  ASSERT_EQ(hundred.size(), 100u);
  tmp_.mkdir(hundred);
  tmp_.write(decoy, "");
  struct Row {
    std::string name;
    std::uint16_t status;
    std::uint16_t attributes;
  };
  const Row rows[] = {
      {"k/f", 0, 0x20},
      {"k/d", 0, 0x10},
      {"k\\d", 0, 0x10},
      {"k/ld", 0, 0x10},
      {"k/lf", 0, 0x20},
      {"k/p", 0, 0x00},
      {"k/f  ", 0, 0x20},
      {"c:", 0, 0x10},
      {"C:/", 0, 0x10},
      {hundred, 0, 0x10},
      {decoy, 0, 0x20},
      {"k/missing", dos_error::file_not_found, 0},
      {"k/lb", dos_error::file_not_found, 0},
      {"", dos_error::file_not_found, 0},
      {"nodir/x", dos_error::path_not_found, 0},
      {"k/ll", dos_error::path_not_found, 0},
      {"d:x", dos_error::invalid_drive, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::uint16_t attributes = dos_get_attributes(bs(r.name));
    EXPECT_EQ(io_status, r.status);
    EXPECT_EQ(attributes, r.attributes);
  }
}

}  // namespace
}  // namespace litseek
