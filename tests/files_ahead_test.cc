// Files read ahead by the workers for a walk: what a search and an open then
// give is the entry and the bytes as they were when the worker read them,
// on the handle number the open would have got; the program's descriptors
// are never touched by the workers; only regular files and directories are
// opened ahead; anything unusual is left to the program's own lookups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::bs;

class FilesAhead : public test::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    workers_force(3);  // whatever the machine has
    ASSERT_TRUE(ahead_available());
  }

  // The lowest descriptor number free now: what the next open would get.
  static int lowest_free() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
  }

  static int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
  }

  // Every byte from the handle's position on, through DOS reads of 7.
  static std::string read_all(std::uint16_t h) { return test::read_to_end(h, 7); }

  // The names of a search of dir/*.* with a record of its own, "." and
  // ".." left out.
  static std::vector<std::string> names_in(const std::string& dir) {
    DirEntryRecord level{};
    std::vector<std::string> names;
    dos_set_dta(&level);
    dos_find_first(bs(dir + "/*.*"), 0x3F);
    for (; io_status == 0; dos_set_dta(&level), dos_find_next()) {
      const std::string name = level.name;
      if (name != "." && name != "..") names.push_back(name);
    }
    return names;
  }

  // A walk of t two levels deep, as the walker makes one: each directory
  // of t searched as soon as t's search hands it on (after before(name)).
  // "directory/name" of each entry below them.
  std::vector<std::string> walk_t(const std::function<void(const std::string&)>& before) {
    std::vector<std::string> seen;
    dos_set_dta(&record_);
    dos_find_first(bs("t/*.*"), 0x3F);
    for (; io_status == 0; dos_set_dta(&record_), dos_find_next()) {
      const std::string name = record_.name;
      if (name == "." || name == "..") continue;
      before(name);
      for (const std::string& inner : names_in("t/" + name)) seen.push_back(name + "/" + inner);
    }
    EXPECT_EQ(io_status, dos_error::no_more_files);
    return seen;
  }

  DirEntryRecord record_{};
};

// After find first the workers have read the listing's files: changed or
// removed since, each is still found and read as it was then.
TEST_F(FilesAhead, ListingIsReportedAsReadAhead) {
  for (const char* name : {"a", "b", "c", "d"}) tmp_.write(std::string("t/") + name, std::string(name) + " old\r\n");
  dos_set_dta(&record_);
  dos_find_first(bs("t/*.*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  EXPECT_STREQ(record_.name, ".");
  ahead_settle();
  ASSERT_EQ(::unlink("t/b"), 0);
  tmp_.write("t/c", "c is longer now\r\n");
  std::vector<std::string> seen;
  // Each handle gets the number an open would: the one closed before it.
  const int expected_handle = lowest_free();
  for (dos_find_next(); io_status == 0; dos_find_next()) {
    const std::string name = record_.name;
    if (name == "..") continue;
    const std::string path = "t/" + name;
    EXPECT_EQ(std::uint32_t{record_.size}, 7u) << name;
    EXPECT_EQ(record_.attributes, attr_archive) << name;
    const std::uint16_t h = dos_open(bs(path), 0);
    ASSERT_EQ(io_status, 0) << name;
    EXPECT_EQ(h, expected_handle) << name;
    seen.push_back(name + ":" + read_all(h));
    dos_close(h);
    EXPECT_EQ(io_status, 0);
  }
  EXPECT_EQ(io_status, dos_error::no_more_files);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a old\r\n", "b:b old\r\n", "c:c old\r\n",
                                            "d:d old\r\n"}));
  EXPECT_EQ(worker_counts.files_read_ahead.load(), 4u);
  // The number is free again for an open the program makes itself.
  const std::uint16_t own = dos_open(bs("t/a"), 0);
  EXPECT_EQ(own, expected_handle);
  dos_close(own);
  EXPECT_EQ(lowest_free(), expected_handle);
}

// The descriptor of a closed handle over a file read ahead is kept for the
// next such handle only while its number is the lowest free one: the
// numbers are an open's own whatever the program opens and closes between,
// and a closed handle stays closed to every service.
TEST_F(FilesAhead, HandleNumbersAreAnOpensOwn) {
  for (const char* name : {"a1", "b1", "c1", "d1", "e1"}) tmp_.write(std::string("t/") + name, "line\r\n");
  tmp_.write("x", "x\r\n");
  const int first = lowest_free();
  dos_set_dta(&record_);
  dos_find_first(bs("t/?1"), 0x3F);
  ASSERT_EQ(io_status, 0);
  ahead_settle();
  auto open_next = [&](const char* name) {
    EXPECT_STREQ(record_.name, name);
    const std::uint16_t h = dos_open(bs(std::string("t/") + record_.name), 0);
    EXPECT_EQ(io_status, 0) << name;
    dos_find_next();
    return h;
  };
  const std::uint16_t a = open_next("a1");
  EXPECT_EQ(a, first);
  dos_close(a);
  // An open of the program's own comes above a handle over a file read
  // ahead, and that handle's descriptor is kept for the next such handle.
  const std::uint16_t b = open_next("b1");
  EXPECT_EQ(b, first);
  const std::uint16_t x = dos_open(bs("x"), 0);
  EXPECT_EQ(x, first + 1);
  dos_close(b);
  const std::uint16_t c = open_next("c1");
  EXPECT_EQ(c, first) << "the lowest free number";
  dos_close(x);
  // A lower number freed while d is open: d's, once closed, is not the
  // lowest free one.
  const std::uint16_t d = open_next("d1");
  EXPECT_EQ(d, first + 1);
  dos_close(c);
  dos_close(d);
  const std::uint16_t e = open_next("e1");
  EXPECT_EQ(e, first);
  dos_close(e);
  EXPECT_EQ(io_status, 0);
  // Closed: a second close, a read and a seek fail as on any closed handle.
  dos_close(e);
  EXPECT_EQ(io_status, dos_error::invalid_handle);
  char byte;
  EXPECT_EQ(dos_read(e, &byte, 1), 0u);
  EXPECT_EQ(io_status, dos_error::invalid_handle);
  EXPECT_EQ(lowest_free(), first);
  // The entries after the first were read ahead (the first as well, where a
  // worker came to it before the program).
  EXPECT_GE(worker_counts.files_read_ahead.load(), 4u);
  EXPECT_LE(worker_counts.files_read_ahead.load(), 5u);
}

// A walk that goes down into the directories it finds has the next ones
// listed by the workers: a directory is searched as it was when it was
// listed (a name added since is not found), its names in byte order.
TEST_F(FilesAhead, DescendingWalkHasItsNextDirectoriesListedAhead) {
  tmp_.write("t/a/one", "1\r\n");
  for (const char* name : {"z", "B", "a"}) tmp_.write(std::string("t/b/") + name, "b\r\n");
  tmp_.write("t/c/old", "c\r\n");
  const std::vector<std::string> seen = walk_t([&](const std::string& name) {
    if (name != "b") return;
    // Its listing, and c's, were asked for when the walk came back from a's
    // search.
    ahead_settle();
    tmp_.write("t/b/new", "new\r\n");
    tmp_.write("t/c/new", "new\r\n");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/one", "b/B", "b/a", "b/z", "c/old"}));
  EXPECT_EQ(find_searches_open(), 0u);
  // Searched again, each is listed as it is now.
  EXPECT_EQ(names_in("t/b"), (std::vector<std::string>{"B", "a", "new", "z"}));
}

// A walk that goes down has each listing made ahead asked, once done, for
// its first files and the listings of its first subdirectories: a
// directory's first files, and its subdirectory's listing, are read before
// the walk comes to it.
TEST_F(FilesAhead, DescendingWalkIsListedTwoLevelsAhead) {
  for (const char* dir : {"a", "b", "c"}) {
    for (const char* name : {"f1", "f2", "f3", "f4"}) tmp_.write(std::string("t/") + dir + "/" + name, "x\r\n");
    tmp_.write(std::string("t/") + dir + "/s/g", "g\r\n");
  }
  static std::thread::id program;
  static std::atomic<bool> in_c;
  static std::atomic<int> listed_early, read_early;
  program = std::this_thread::get_id();
  in_c = false;
  listed_early = read_early = 0;
  host.read_dir = [](const char* path, std::vector<std::string>* names, std::vector<unsigned char>* kinds) {
    if (std::this_thread::get_id() != program && !in_c && std::string(path) == "t/c/s/") ++listed_early;
    return posix_host_calls().read_dir(path, names, kinds);
  };
  host.open_read_nofollow = [](const char* path) {
    if (std::this_thread::get_id() != program && !in_c && std::string(path) == "t/c/f1") ++read_early;
    return posix_host_calls().open_read_nofollow(path);
  };
  std::vector<std::string> seen;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DirEntryRecord level{};
    if (dir == "t/c") in_c = true;
    ahead_settle();  // what was asked for so far is done
    dos_set_dta(&level);
    dos_find_first(bs(dir + "/*.*"), 0x3F);
    for (; io_status == 0; dos_set_dta(&level), dos_find_next()) {
      const std::string name = level.name;
      if (name == "." || name == "..") continue;
      seen.push_back(dir + "/" + name);
      if ((level.attributes & attr_directory) != 0) walk(dir + "/" + name);
    }
  };
  walk("t");
  std::vector<std::string> want;
  for (const char* dir : {"a", "b", "c"}) {
    const std::string d = std::string("t/") + dir;
    want.insert(want.end(), {d, d + "/f1", d + "/f2", d + "/f3", d + "/f4", d + "/s", d + "/s/g"});
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(find_searches_open(), 0u);
  EXPECT_EQ(listed_early.load(), 1) << "c's subdirectory listed before the walk came to c";
  EXPECT_EQ(read_early.load(), 1) << "c's first file read before the walk came to c";
}

// A directory whose listing a worker made ahead is described by that
// worker, as the entry was then (not a link followed): the search of the
// directory above hands it on without a look of its own. Where the
// worker's look failed, the program looks itself, and sees it as it is.
class DirectoriesListedAhead : public FilesAhead, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectoriesListedAhead, AreDescribedByTheirWorker) {
  const bool worker_looks_fail = GetParam();
  for (const char* dir : {"a", "b", "c"}) tmp_.write(std::string("t/") + dir + "/f", "x\r\n");
  static std::thread::id program;
  static std::atomic<int> program_looks_at_c, worker_looks;
  static bool fail;
  program = std::this_thread::get_id();
  program_looks_at_c = worker_looks = 0;
  fail = worker_looks_fail;
  host.lstat = [](const char* path, struct stat* st) {
    if (std::this_thread::get_id() == program) {
      if (std::string(path) == "t/c") ++program_looks_at_c;
    } else {
      ++worker_looks;
      if (fail) {
        errno = EIO;
        return -1;
      }
    }
    return posix_host_calls().lstat(path, st);
  };
  struct stat listed{};
  ASSERT_EQ(::lstat("t/c", &listed), 0);
  DirEntryRecord handed_on{};
  const std::vector<std::string> seen = walk_t([&](const std::string& name) {
    ahead_settle();  // c's listing is done once the walk is at b
    if (name == "b") {
      // Changed after its worker looked at it: two hours earlier.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {listed.st_mtime - 7200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, "t/c", times, 0), 0);
    }
    if (name == "c") handed_on = record_;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/f", "b/f", "c/f"}));
  DirEntryRecord now{};
  dos_set_dta(&now);
  dos_find_first(bs("t/c"), 0x3F);
  ASSERT_EQ(io_status, 0);
  EXPECT_EQ(handed_on.attributes, now.attributes);
  EXPECT_EQ(handed_on.time == now.time, worker_looks_fail) << "the time it had when it was listed";
  EXPECT_GE(worker_looks.load(), 1);
  EXPECT_EQ(program_looks_at_c.load(), worker_looks_fail ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(FilesAhead, DirectoriesListedAhead, ::testing::Bool());

// A walk's find next asks the host nothing for an entry the workers found,
// so it looks at the clock for collected output only now and then; before
// it looks up an entry itself, output collected a tenth of a second ago
// goes out.
TEST_F(FilesAhead, FindNextLooksAtTheClockBeforeItAsksTheHost) {
  for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) tmp_.write(std::string("t/") + name, "x\r\n");
  ASSERT_EQ(::mkfifo("t/z", 0600), 0);  // looked at by the program, then passed over
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const auto h = static_cast<std::uint16_t>(out[1]);
  dos_write_behind_enabled = true;
  test::record_writes();
  static std::atomic<int> looks;
  static std::atomic<std::uint64_t> now;
  looks = 0;
  now = 1'000'000'000;
  host.clock_ns = [] {
    ++looks;
    return now.load();
  };
  dos_set_dta(&record_);
  dos_find_first(bs("t/*.*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  const std::string block(512, 'a');
  dos_collect_writes(h, true);
  ASSERT_EQ(dos_write(h, block.data(), block.size()), block.size());
  const int looks_at_collecting = looks.load();
  now += 150'000'000;
  std::vector<std::string> names;
  for (;;) {
    ahead_settle();  // each file is read ahead before the walk comes to it
    dos_find_next();
    if (io_status != 0) break;
    names.push_back(record_.name);
    EXPECT_EQ(test::write_log.calls, 0) << record_.name;
  }
  EXPECT_EQ(io_status, dos_error::no_more_files);
  EXPECT_EQ(names, (std::vector<std::string>{"..", "f1", "f2", "f3", "f4", "f5"}));
  EXPECT_EQ(looks.load(), looks_at_collecting + 1) << "once, before the look at z";
  ASSERT_EQ(test::write_log.calls, 1);
  EXPECT_EQ(test::write_log.chunks[0], block);
  dos_collect_writes(h, false);
  ::close(out[0]);
  ::close(out[1]);
}

// A file read ahead is tallied by its worker, as a block that begins a
// line, with the tally function and search set when it was asked for: the
// handle over its bytes gives that tally at the file's start, with its
// list; a tally that lists more than a file's request holds is none; and a
// change of the function lets go of the tallies made with the one before.
TEST_F(FilesAhead, FilesReadAheadAreTalliedWithTheSearchTheyWereAskedFor) {
  tmp_.write("t/a", "one\r\ntwo\r\n");
  tmp_.write("t/b", "one\r\ntwo\r\ntail");
  tmp_.write("t/c", "many\r\n");
  tmp_.write("t/d", "one\r\n");
  static const int search = 0;
  // Lists the block's first piece, or 33 of them for a block that begins
  // with 'm'; ok only for the search given and a grid at the block's start.
  const BlockTallyFn fake = [](const void* s, const unsigned char* data, std::size_t n, std::size_t lines_end,
                               const BlockGrid& grid, BlockTally* out, TalliedLine* list) {
    *out = BlockTally{};
    out->ok = s == &search && grid.known && grid.origin == 0 && !grid.after_cr;
    out->to = static_cast<std::uint32_t>(lines_end);
    out->lines = n;
    out->listed = n > 0 && data[0] == 'm' ? 33 : 1;
    for (std::uint32_t i = 0; i < out->listed; ++i) list[i] = TalliedLine{0, 3, 1, i};
  };
  dos_tally_blocks(fake, &search);
  dos_set_dta(&record_);
  dos_find_first(bs("t/?"), 0x3F);
  ASSERT_EQ(io_status, 0);
  ahead_settle();
  std::vector<std::string> got;
  std::uint16_t last = 0;
  for (; io_status == 0; dos_find_next()) {
    const std::string name = record_.name;
    if (name == "." || name == "..") continue;
    if (last != 0) dos_close(last);
    last = dos_open(bs("t/" + name), 0);
    ASSERT_EQ(io_status, 0) << name;
    BlockTally t;
    if (!dos_block_tally(last, &t)) {
      got.push_back(name + " none");
      continue;
    }
    const unsigned char* view = nullptr;
    ASSERT_GT(dos_read_view(last, &view), 0u);
    EXPECT_EQ(t.data, view) << name;
    ASSERT_NE(t.list, nullptr);
    got.push_back(name + " to " + std::to_string(t.to) + " lines " + std::to_string(t.lines) + " listed " +
                  std::to_string(t.listed) + " length " + std::to_string(t.list[0].length));
    // Past the file's start, the tally is not the bytes' from there.
    dos_consume(last, 1);
    EXPECT_FALSE(dos_block_tally(last, &t)) << name;
    dos_seek(last, 0, 0);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a to 10 lines 10 listed 1 length 3",
                                           "b to 10 lines 14 listed 1 length 3", "c none",
                                           "d to 5 lines 5 listed 1 length 3"}));
  EXPECT_EQ(worker_counts.files_tallied.load(), 3u);
  BlockTally t;
  EXPECT_TRUE(dos_block_tally(last, &t));
  dos_tally_blocks(nullptr, nullptr);
  EXPECT_FALSE(dos_block_tally(last, &t)) << "a tally made with the function before";
  dos_close(last);
}

// Listings the workers could not make are made by the program when the
// walk reaches them: the walk finds what it would without workers. A
// listing fails with an error, or runs out of memory for its names (an
// allocation that throws in a worker must not end the process).
TEST_F(FilesAhead, ListingsAheadThatFailAreTheProgramsOwn) {
  for (const char* dir : {"a", "b", "c", "d"})
    for (const char* name : {"2", "1"}) tmp_.write(std::string("t/") + dir + "/" + name, "x\r\n");
  static std::thread::id program;
  static std::atomic<int> refused;
  static bool out_of_memory;
  program = std::this_thread::get_id();
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "out of memory" : "an error");
    out_of_memory = memory;
    refused = 0;
    host.read_dir = [](const char* path, std::vector<std::string>* names,
                       std::vector<unsigned char>* kinds) {
      if (std::this_thread::get_id() != program) {
        ++refused;
        if (out_of_memory) throw std::bad_alloc();
        errno = EIO;
        return -1;
      }
      return posix_host_calls().read_dir(path, names, kinds);
    };
    const std::vector<std::string> seen = walk_t([](const std::string&) { ahead_settle(); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "b/1", "b/2", "c/1", "c/2", "d/1",
                                              "d/2"}));
    EXPECT_GE(refused.load(), 2) << "b's and c's listings at least were asked for";
  }
}

// The program's own listing that finds no room, given back as a failure
// or thrown: the workers' memory is given back (files ahead end for the
// run) and the listing made again, so the walk hands on every entry. A
// handle over a file read ahead before keeps its bytes, and later searches
// are the program's own.
TEST_F(FilesAhead, ListingOutOfRoomIsMadeAgainOnceTheWorkersGiveBack) {
  for (const char* dir : {"a", "b", "c"})
    for (const char* name : {"2", "1"}) tmp_.write(std::string("t/") + dir + "/" + name, "x\r\n");
  tmp_.write("h/held", "held bytes\r\n");
  static std::thread::id program;
  static int failures_left;
  static bool thrown;
  program = std::this_thread::get_id();
  for (bool throw_it : {false, true}) {
    SCOPED_TRACE(throw_it ? "thrown" : "a failure");
    reset_dos_state();
    workers_force(3);
    ASSERT_TRUE(ahead_available());
    // A file read ahead, open on a handle across the give-back.
    DirEntryRecord held_record{};
    dos_set_dta(&held_record);
    dos_find_first(bs("h/*.*"), 0x3F);
    ahead_settle();
    for (; io_status == 0 && std::string(held_record.name) != "held"; dos_find_next()) {
    }
    ASSERT_EQ(io_status, 0);
    const std::uint16_t held = dos_open(bs("h/held"), 0);
    ASSERT_EQ(io_status, 0);
    thrown = throw_it;
    failures_left = 1;
    // The workers' listings fail, so the program lists b and c itself; its
    // first listing of them finds no room.
    host.read_dir = [](const char* path, std::vector<std::string>* names,
                       std::vector<unsigned char>* kinds) {
      if (std::this_thread::get_id() != program) {
        errno = EIO;
        return -1;
      }
      if (std::string(path) != "t/" && std::string(path) != "h/" && failures_left > 0) {
        --failures_left;
        if (thrown) throw std::bad_alloc();
        errno = ENOMEM;
        return -1;
      }
      return posix_host_calls().read_dir(path, names, kinds);
    };
    const std::vector<std::string> seen = walk_t([](const std::string&) { ahead_settle(); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "b/1", "b/2", "c/1", "c/2"}));
    EXPECT_EQ(failures_left, 0);
    EXPECT_EQ(worker_counts.memory_given_back.load(), 1u);
    EXPECT_FALSE(ahead_available());
    EXPECT_EQ(read_all(held), "held bytes\r\n");
    dos_close(held);
    EXPECT_EQ(names_in("t/a"), (std::vector<std::string>{"1", "2"}));
    host = posix_host_calls();
  }
}

// Given back in the middle of a walk whose next directories the workers
// have listed and whose files they have read: the walk goes on as the
// program's own and hands on every entry once.
TEST_F(FilesAhead, GivenBackInTheMiddleOfAWalkItGoesOnAsTheProgramsOwn) {
  for (const char* dir : {"a", "b", "c", "d"})
    for (const char* name : {"2", "1", "3"}) tmp_.write(std::string("t/") + dir + "/" + name, "x\r\n");
  const std::vector<std::string> seen = walk_t([](const std::string& name) {
    ahead_settle();
    if (name == "b") {
      EXPECT_TRUE(ahead_give_back());
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "a/3", "b/1", "b/2", "b/3", "c/1", "c/2",
                                            "c/3", "d/1", "d/2", "d/3"}));
  EXPECT_GT(worker_counts.files_read_ahead.load(), 0u);
  EXPECT_EQ(worker_counts.memory_given_back.load(), 1u);
  EXPECT_FALSE(ahead_give_back()) << "given back already";
}

// A handle over bytes read ahead: seeks within the file, to its end and past
// it, views and the size a seek from the end finds, as the handle of a file
// the program reads itself (the first entry, which the search hands on
// before any worker has read it).
TEST_F(FilesAhead, HandleOverReadBytesSeeksAsAFile) {
  const std::string text = "0123456789\r\nabcdef\r\n";
  for (const char* name : {"a1", "b1", "c1"}) tmp_.write(std::string("t/") + name, text);
  ahead_settle();
  dos_set_dta(&record_);
  dos_find_first(bs("t/?1"), 0x3F);
  ASSERT_EQ(io_status, 0);
  for (const char* name : {"a1", "b1"}) {
    SCOPED_TRACE(name);
    ASSERT_STREQ(record_.name, name);
    ahead_settle();
    const std::uint16_t h = dos_open(bs(std::string("t/") + record_.name), 0);
    ASSERT_EQ(io_status, 0);
    char two[2];
    EXPECT_EQ(dos_read(h, two, 2), 2u);
    EXPECT_EQ(dos_seek(h, 0, 1), 2u);
    EXPECT_EQ(dos_seek(h, 0, 2), text.size());
    EXPECT_EQ(dos_read(h, two, 2), 0u);
    EXPECT_EQ(dos_seek(h, 100, 0), 100u);
    EXPECT_EQ(dos_read(h, two, 2), 0u);
    EXPECT_EQ(dos_seek(h, -3, 2), text.size() - 3);
    EXPECT_EQ(read_all(h), "f\r\n");
    EXPECT_EQ(dos_seek(h, 12, 0), 12u);
    const unsigned char* view = nullptr;
    ASSERT_EQ(dos_read_view(h, &view), text.size() - 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 8), "abcdef\r\n");
    dos_consume(h, 6);
    EXPECT_EQ(dos_seek(h, 0, 1), 18u);
    EXPECT_EQ(dos_device_info(h), 0x0002);
    dos_close(h);
    dos_find_next();
  }
}

// The workers open nothing in the program's own descriptor table, and what
// they opened is closed: the program's count of open descriptors does not
// change, and the handle numbers are those a one-at-a-time walk gets even
// when low numbers are taken.
TEST_F(FilesAhead, WorkersLeaveTheProgramsDescriptorsAlone) {
  for (int i = 0; i < 40; ++i) tmp_.write("t/f" + std::to_string(i), "x\r\n");
  std::vector<int> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::close(taken[2]);  // a hole
  const int before = open_descriptors();
  dos_set_dta(&record_);
  dos_find_first(bs("t/f*"), 0x3F);
  ASSERT_EQ(io_status, 0);
  int files = 0;
  for (; io_status == 0; dos_find_next()) {
    const std::uint16_t h = dos_open(bs(std::string("t/") + record_.name), 0);
    ASSERT_EQ(io_status, 0);
    EXPECT_EQ(h, taken[2]);
    dos_close(h);
    ++files;
  }
  EXPECT_EQ(files, 40);
  ahead_settle();
  // The last handle's descriptor may be kept for the next handle over a
  // file read ahead; an open of the program's own lets it go.
  const std::uint16_t own = dos_open(bs("t/f0"), 0);
  EXPECT_EQ(own, taken[2]);
  dos_close(own);
  EXPECT_EQ(open_descriptors(), before);
  for (int fd : taken)
    if (fd != taken[2]) ::close(fd);
}

// Named files: a regular file is read ahead and opened from what was read,
// a directory found as one, a missing name and a FIFO left to the program
// (which gives its own error codes, and opens the FIFO only when it looks).
TEST_F(FilesAhead, NamedFilesAreLookedUpAhead) {
  tmp_.write("file", "named\r\n");
  tmp_.mkdir("dir");
  test::make_fifo(tmp_.path("fifo"));
  for (const char* name : {"file", "dir", "missing", "fifo", "file"}) dos_expect_name(bs(name));
  dos_expect_done();
  ahead_settle();
  // No reader has the FIFO open: a writer that will not wait is refused.
  const int writer = ::open("fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  ASSERT_EQ(::unlink("file"), 0);

  EXPECT_EQ(dos_get_attributes(bs("file")), attr_archive);
  dos_set_dta(&record_);
  dos_find_first(bs("file"), 0x3F);
  ASSERT_EQ(io_status, 0);
  EXPECT_EQ(std::uint32_t{record_.size}, 7u);
  std::uint16_t h = dos_open(bs("file"), 0);
  ASSERT_EQ(io_status, 0);
  EXPECT_EQ(read_all(h), "named\r\n");
  dos_close(h);

  EXPECT_EQ(dos_get_attributes(bs("dir")), attr_directory);
  dos_get_attributes(bs("missing"));
  EXPECT_EQ(io_status, dos_error::file_not_found);
  dos_get_attributes(bs("fifo"));
  EXPECT_EQ(io_status, 0);
  // The second "file" was read ahead too, before the file was removed.
  EXPECT_EQ(dos_get_attributes(bs("file")), attr_archive);
}

// Files the workers leave to the program: one too large to be read whole,
// a link at a listing's name (not followed), a file that reads more than its
// size (procfs gives 0), and one that cannot be opened.
TEST_F(FilesAhead, UnusualFilesAreTheProgramsOwn) {
  const std::string large(ahead_largest + 10, 'L');
  tmp_.write("t/a-large", large);
  tmp_.write("t/b-edge", std::string(ahead_largest - 1, 'E'));
  test::make_link("/proc/self/status", tmp_.path("t/c-link"));
  tmp_.write("t/d-locked", "locked\r\n");
  ASSERT_EQ(::chmod("t/d-locked", 0), 0);
  tmp_.write("t/e-plain", "plain\r\n");
  dos_set_dta(&record_);
  dos_find_first(bs("t/*"), 0x3F);
  ahead_settle();
  std::vector<std::string> got;
  for (; io_status == 0; dos_find_next()) {
    const std::string name = record_.name;
    if (name == "." || name == "..") continue;
    const std::uint16_t h = dos_open(bs("t/" + name), 0);
    if (io_status != 0) {
      got.push_back(name + " unopenable");
      continue;
    }
    got.push_back(name + " " + std::to_string(read_all(h).size()));
    dos_close(h);
  }
  const bool root = ::geteuid() == 0;
  std::vector<std::string> want = {"a-large " + std::to_string(large.size()),
                                   "b-edge " + std::to_string(ahead_largest - 1),
                                   root ? "d-locked 8" : "d-locked unopenable", "e-plain 7"};
  // The link leads to a file the system gives as of size 0: it reads as
  // many bytes as it holds, which the search cannot know.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[2].rfind("c-link ", 0), 0u) << got[2];
  EXPECT_NE(got[2], "c-link 0");
  got.erase(got.begin() + 2);
  EXPECT_EQ(got, want);
}

// A listing whose files are too large to be read whole: after two of them
// the rest are left to the program from the start (the workers' opens would
// only be waited for), and every file still reads as it is.
TEST_F(FilesAhead, ListingOfLargeFilesIsLeftToTheProgram) {
  const int files = 40;
  for (int i = 0; i < files; ++i)
    tmp_.write("t/f" + std::to_string(10 + i), std::string(ahead_largest + static_cast<std::size_t>(i), 'x'));
  dos_set_dta(&record_);
  dos_find_first(bs("t/*"), 0x3F);
  ahead_settle();  // the first requests done, so that the first two takes find them
  int seen = 0;
  for (; io_status == 0; dos_find_next()) {
    const std::string name = record_.name;
    if (name == "." || name == "..") continue;
    const std::uint16_t h = dos_open(bs("t/" + name), 0);
    ASSERT_EQ(io_status, 0) << name;
    char block[4096];
    std::size_t total = 0;
    while (std::size_t got = dos_read(h, block, sizeof block)) total += got;
    EXPECT_EQ(total, ahead_largest + static_cast<std::size_t>(seen)) << name;
    dos_close(h);
    ++seen;
  }
  EXPECT_EQ(seen, files);
  EXPECT_GT(worker_counts.files_asked.load(), 0u);
  EXPECT_LT(worker_counts.files_asked.load(), static_cast<std::uint64_t>(files));
}

}  // namespace
}  // namespace litseek
