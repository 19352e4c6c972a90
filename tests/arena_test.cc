#include <gtest/gtest.h>

#include <cstring>

#include "support/arena.h"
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
