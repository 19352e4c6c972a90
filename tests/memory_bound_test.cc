// The program's working memory in a walk: every file and every directory
// level gives back exactly what it took, and the deepest walk a
// 100-character path allows fits the stated bound, and no less.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "args/dirscan.h"
#include "core/driver.h"
#include "core/line_matcher.h"
#include "core/options.h"
#include "io/file_table.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::InTempDirTest;

struct ArenaShape {
  std::size_t top;
  std::vector<ArenaSpan> free;
  bool operator==(const ArenaShape&) const = default;
};

ArenaShape shape() { return ArenaShape{arena_top(), arena_free_spans()}; }

class MemoryBound : public InTempDirTest {
 protected:
  // Start-up as the program's, with standard input and output buffered
  // whatever the test runner gave, and the line buffer taken first.
  void start(std::size_t arena_size) {
    arena_reset(arena_size);
    finitpio();
    if (!(file_table[std_in].mode & mode_buffered)) {
      ASSERT_TRUE(give_buffer_block(std_in));
    }
    make_buffered(std_out);
    ASSERT_TRUE(file_table[std_out].mode & mode_buffered);
    test::record_writes();
    heap_overflow_hook = [] {
      std::fputs("heap overflow in a walk that should fit\n", stderr);
      std::abort();
    };
    LineBuffer = static_cast<char*>(lnew(line_buffer_size));
    set_search("", "x");
  }

  // Runs the walk of argument with r; fails the test if a file or a level
  // does not give back exactly what it took.
  void walk(const std::string& argument) {
    static std::map<std::string, ArenaShape>* level_shapes;
    std::map<std::string, ArenaShape> shapes;
    level_shapes = &shapes;
    each_directory_member(test::bs(argument), test::bs("nR"),
                          [](const BoundedString& path, const DirEntryRecord& entry) {
                            // Every entry of one directory meets the arena as the
                            // first one did: the levels and files between gave
                            // back all they took.
                            std::string name(bounded_view(path));
                            std::string parent = name.substr(0, name.rfind('/') + 1);
                            auto [at, first] = level_shapes->try_emplace(parent, shape());
                            if (!first) {
                              EXPECT_EQ(shape(), at->second) << name;
                            }
                            ArenaShape before = shape();
                            visit_file(path, entry);
                            EXPECT_EQ(shape(), before) << "after the file " << name;
                          });
    fflush(std_out);
  }
};

// Files and subdirectories side by side at every level, three levels deep;
// the directory "a" comes before the file "a0.txt" in name order.
TEST_F(MemoryBound, EveryFileAndLevelGivesBackWhatItTook) {
  start(arena_default_size);
  std::string expected;
  for (char a = 'a'; a <= 'e'; ++a) {
    std::string top(1, a);
    for (char b = 'a'; b <= 'e'; ++b) {
      std::string mid = top + "/" + b;
      tmp_.write(mid + "/f.txt", "x\r\n");
      tmp_.write(mid + "0.txt", "x\r\n");
      expected += mid + "/f.txt x\r\n" + mid + "0.txt x\r\n";
    }
    tmp_.write(top + "0.txt", "x\r\n");
    expected += top + "0.txt x\r\n";
  }
  const ArenaShape before = shape();
  walk("*");
  EXPECT_EQ(shape(), before);
  EXPECT_EQ(test::written_to(1), expected);
}

// The deepest walk: a chain of one-letter directories down to the level
// whose path, with its separator and "*", is 100 characters, and one file
// there. It holds every level's pattern buffer and the file's block at once.
class DeepestWalk : public MemoryBound {
 protected:
  void SetUp() override {
    MemoryBound::SetUp();
    std::string dir;
    while (dir.size() + 2 + 1 <= bounded_capacity) dir += "d/";
    file_ = dir + "f";  // 99 characters: the last level lists dir
    tmp_.write(file_, "x\r\n");
  }
  std::string file_;
};

TEST_F(DeepestWalk, FitsTheStatedBound) {
  start(arena_peak_bound);
  walk("*");
  EXPECT_EQ(test::written_to(1), file_ + " x\r\n");
}

TEST_F(DeepestWalk, MissesItsFileWithOneBlockLess) {
  // The file's block is the last one asked for: without room for it the
  // file is skipped in silence, as when any open finds no buffer.
  start(arena_peak_bound - 16);
  walk("*");
  EXPECT_EQ(test::written_to(1), "");
  EXPECT_EQ(files_found, 50u) << "49 directories and the file are found";
}

}  // namespace
}  // namespace litseek
