#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "dos/arena.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;

class Arena : public LitseekTest {};

TEST_F(Arena, ReleasedBlockServesALaterRequest) {
  arena_reset(2048);
  void* a = lnew(1024);
  void* b = arena_try_alloc(522);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(arena_try_alloc(1024), nullptr) << "the small arena is full";
  ldisp(a);
  void* c = arena_try_alloc(1000);
  EXPECT_EQ(c, a) << "first fit reuses the released block";
  ldisp(b);
  ldisp(c);
  EXPECT_EQ(arena_in_use(), 0u);
}

TEST_F(Arena, BlocksDoNotOverlapAndKeepTheirBytes) {
  const std::size_t sizes[] = {102, 522, 1024, 1, 16, 17, 102};
  unsigned char* blocks[7];
  for (int i = 0; i < 7; ++i) {
    blocks[i] = static_cast<unsigned char*>(lnew(sizes[i]));
    std::memset(blocks[i], 'a' + i, sizes[i]);
  }
  for (int i = 0; i < 7; ++i)
    for (std::size_t j = 0; j < sizes[i]; ++j) ASSERT_EQ(blocks[i][j], 'a' + i);
  ldisp(blocks[2]);
  auto* split = static_cast<unsigned char*>(lnew(100));
  std::memset(split, 'z', 100);
  for (int i : {0, 1, 3, 4, 5, 6})
    for (std::size_t j = 0; j < sizes[i]; ++j) ASSERT_EQ(blocks[i][j], 'a' + i);
}

// The case that lost files in a walk: the block a closed file gives back is
// followed by a walker level's 102-byte buffer, then the file's block is
// asked for again. Blocks that merge on release serve every round from the
// same bytes, however long the walk.
TEST_F(Arena, FileThenSubdirectoryCostsNothingOverALongWalk) {
  void* line = lnew(1024);
  const std::size_t top_before = arena_top();
  std::vector<void*> levels;
  for (int round = 0; round < 5000; ++round) {
    void* file = arena_try_alloc(522);
    ASSERT_NE(file, nullptr) << "round " << round;
    ldisp(file);
    levels.push_back(lnew(102));  // a subdirectory's level begins
    if (levels.size() == 40) {
      while (!levels.empty()) {
        ldisp(levels.back());
        levels.pop_back();
      }
      ASSERT_EQ(arena_top(), top_before);
      ASSERT_TRUE(arena_free_spans().empty());
    }
  }
  for (void* b : levels) ldisp(b);
  ldisp(line);
  EXPECT_EQ(arena_top(), 0u);
  EXPECT_EQ(arena_in_use(), 0u);
}

// Random requests and releases, in random order, with the program's
// permanent blocks live throughout, against a model of the arena's bytes
// in which adjacent free bytes merge.
class ArenaModel {
 public:
  explicit ArenaModel(std::size_t limit) : limit_(limit) {}

  // The free spans: every byte below the limit that no block covers.
  std::vector<ArenaSpan> free_spans() const {
    std::vector<ArenaSpan> spans;
    std::size_t at = 0;
    for (const auto& [start, length] : blocks_) {
      if (start > at) spans.push_back(ArenaSpan{at, start - at});
      at = start + length;
    }
    if (limit_ > at) spans.push_back(ArenaSpan{at, limit_ - at});
    return spans;
  }

  static std::size_t round16(std::size_t n) { return (n + 15) / 16 * 16; }

  bool could_serve(std::size_t n) const {
    for (const ArenaSpan& s : free_spans())
      if (s.length >= round16(n) + 16) return true;
    return false;
  }

  // Takes the block handed out at p for n bytes; false when it overlaps a
  // live block or starts anywhere but at the front of the first free span
  // that can hold it (first fit). A rest
  // of a free span under 32 bytes stays with the block, except at the top,
  // where the space above is not a block.
  bool take(const unsigned char* base, const void* p, std::size_t n, std::string* why) {
    std::size_t offset = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - base);
    if (offset % 16 != 0 || offset < 16) return *why = "misaligned block", false;
    std::size_t start = offset - 16;
    std::size_t length = round16(n) + 16;
    for (const ArenaSpan& s : free_spans()) {
      if (s.offset != start) {
        if (s.length >= length) return *why = "a free span in front could hold it", false;
        continue;
      }
      if (s.length < length) return *why = "block does not fit its span", false;
      bool top = s.offset + s.length == limit_;
      if (!top && s.length - length < 32) length = s.length;
      blocks_[start] = length;
      in_use_ += length - 16;
      return true;
    }
    return *why = "block is not at the front of a free span", false;
  }

  void release(const unsigned char* base, const void* p) {
    std::size_t start = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - base) - 16;
    in_use_ -= blocks_[start] - 16;
    blocks_.erase(start);
  }

  std::size_t in_use() const { return in_use_; }

 private:
  std::size_t limit_;
  std::map<std::size_t, std::size_t> blocks_;  // start of header -> bytes
  std::size_t in_use_ = 0;
};

TEST_F(Arena, RandomRequestsAndReleasesAgreeWithTheModel) {
  std::mt19937 rng(1212);
  const std::size_t real_sizes[] = {102, 522, 1024, 102, 522};
  for (std::size_t limit : {std::size_t{4096}, std::size_t{9200}, arena_default_size}) {
    for (int trial = 0; trial < 40; ++trial) {
      arena_reset(limit);
      ArenaModel model(limit);
      std::string why;
      // Where the blocks lie: the first block's header is at offset 0.
      auto* first = static_cast<unsigned char*>(lnew(1024));  // the line buffer
      const unsigned char* base = first - 16;
      ASSERT_TRUE(model.take(base, first, 1024, &why)) << why;
      for (int i = 0; i < 2; ++i) {  // standard input's and output's blocks
        void* b = arena_try_alloc(522);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(model.take(base, b, 522, &why)) << why;
      }
      std::vector<std::pair<unsigned char*, std::size_t>> live;
      for (int step = 0; step < 2000; ++step) {
        bool request = live.empty() || rng() % 100 < 55;
        if (request) {
          std::size_t n = rng() % 3 == 0 ? real_sizes[rng() % 5] : 1 + rng() % (rng() % 4 ? 200 : 3000);
          bool could = model.could_serve(n);
          auto* b = static_cast<unsigned char*>(arena_try_alloc(n));
          if (b == nullptr) {
            ASSERT_FALSE(could) << "a request of " << n << " failed with room for it";
            continue;
          }
          ASSERT_TRUE(model.take(base, b, n, &why)) << why << " (" << n << " bytes)";
          std::memset(b, static_cast<int>(live.size() & 0xFF), n);
          live.emplace_back(b, n);
        } else {
          std::size_t pick = rng() % live.size();
          auto [b, n] = live[pick];
          for (std::size_t j = 0; j < n; ++j)
            ASSERT_EQ(b[j], b[0]) << "a block's bytes changed under it";
          ldisp(b);
          model.release(base, b);
          live[pick] = live.back();
          live.pop_back();
        }
        ASSERT_EQ(arena_in_use(), model.in_use());
        // The arena's free spans below its top, and the space above it,
        // are the model's free spans.
        std::vector<ArenaSpan> spans = arena_free_spans();
        if (limit > arena_top()) spans.push_back(ArenaSpan{arena_top(), limit - arena_top()});
        ASSERT_EQ(spans, model.free_spans()) << "step " << step;
        // Each live block keeps the byte it was filled with: no overlap.
        for (std::size_t k = 0; k < live.size(); ++k)
          ASSERT_EQ(live[k].first[live[k].second - 1], live[k].first[0]);
      }
    }
  }
}

TEST_F(Arena, DispOfNullIsHarmless) {
  ldisp(nullptr);
  EXPECT_EQ(arena_in_use(), 0u);
}

void exhaust_without_hook() {
  heap_overflow_hook = nullptr;
  arena_reset(256);
  for (;;) lnew(200);
}

TEST(ArenaDeathTest, ExhaustionWithoutHookEndsWith255) {
  EXPECT_EXIT(exhaust_without_hook(), ::testing::ExitedWithCode(255), "");
}

#if defined(LITSEEK_POISON)
void overrun_line_buffer() {
  arena_reset();
  char* line = static_cast<char*>(lnew(1024));
  char* next = static_cast<char*>(lnew(102));
  (void)next;
  volatile char* p = line;
  p[1024] = 'x';  // one past the line buffer: into the next block's header
}

TEST(ArenaDeathTest, OverrunIntoNeighbourIsCaught) {
  EXPECT_DEATH(overrun_line_buffer(), "use-after-poison|heap-buffer-overflow|AddressSanitizer");
}

void use_after_disp() {
  arena_reset();
  char* block = static_cast<char*>(lnew(102));
  ldisp(block);
  volatile char* p = block;
  p[5] = 'x';
}

TEST(ArenaDeathTest, ReleasedBlockIsPoisoned) {
  EXPECT_DEATH(use_after_disp(), "AddressSanitizer");
}
#endif

}  // namespace
}  // namespace litseek
