// The arena: blocks laid end to end from the bottom of one fixed area, each
// behind a 16-byte header that records its own size and the size of the
// block in front of it (boundary tags), so a released block finds both its
// neighbours without a search.
//
// Invariants, after every request and every release:
// - the blocks from offset 0 to `top` tile that span without gaps;
// - no two free blocks are neighbours (a release merges them at once);
// - the last block below `top` is in use (a free one gives its bytes back
//   to the top).
// So a run of requests followed by the releases of all of them, in any
// order, leaves the arena exactly as it found it, and a request fails only
// when no free block and not the space above the top can hold it. The
// blocks number at most twice the live ones plus one; at the program's peak
// about 55 are live, so the first-fit walk over them stays short.
#include "dos/arena.h"

#include <cstdint>
#include <cstdlib>

#if defined(LITSEEK_POISON)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace litseek {

HeapOverflowHook heap_overflow_hook = nullptr;

namespace {

// With sanitizers the header is poisoned, so running off the end of one
// block into the next is caught. Sizes are multiples of 16, so every block
// starts 16-aligned.
struct Header {
  std::uint32_t size;        // bytes of the block after the header
  std::uint32_t prev_size;   // size of the block in front, 0 for the first
  std::uint32_t in_use;
  std::uint32_t requested;   // bytes the caller asked for
};
static_assert(sizeof(Header) == 16);
constexpr std::size_t header_size = sizeof(Header);
// A free block holds its header and at least 16 bytes; a rest smaller than
// that stays with the block handed out.
constexpr std::size_t smallest_split = header_size + 16;

alignas(16) unsigned char storage[arena_default_size];
std::size_t limit = arena_default_size;  // usable bytes of storage
std::size_t top = 0;                     // end of the last block
// A block start at or below the first free block (top when none lies
// below it): the first-fit walk begins here, past the blocks held since
// start, which a run's every file would otherwise step over twice.
std::size_t first_free = 0;
std::uint32_t last_size = 0;             // size of the block ending at top
std::size_t in_use_bytes = 0;

// Headers are read and written with the poison lifted for the moment.
Header read_header(std::size_t at) {
  ARENA_UNPOISON(storage + at, header_size);
  Header h = *reinterpret_cast<Header*>(storage + at);
  ARENA_POISON(storage + at, header_size);
  return h;
}

void write_header(std::size_t at, const Header& h) {
  ARENA_UNPOISON(storage + at, header_size);
  *reinterpret_cast<Header*>(storage + at) = h;
  ARENA_POISON(storage + at, header_size);
}

// The block behind the one at `at` learns its new neighbour's size.
void tell_next(std::size_t at, std::uint32_t size) {
  std::size_t next = at + header_size + size;
  if (next >= top) return;
  Header n = read_header(next);
  n.prev_size = size;
  write_header(next, n);
}

std::size_t round16(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

void* hand_out(std::size_t at, Header h, std::size_t requested) {
  h.in_use = 1;
  h.requested = static_cast<std::uint32_t>(requested);
  write_header(at, h);
  in_use_bytes += h.size;
  unsigned char* block = storage + at + header_size;
  ARENA_UNPOISON(block, requested);
  return block;
}

}  // namespace

void arena_reset(std::size_t size) {
  if (size > arena_default_size) size = arena_default_size;
  ARENA_POISON(storage, arena_default_size);
  limit = size & ~static_cast<std::size_t>(15);
  top = 0;
  first_free = 0;
  last_size = 0;
  in_use_bytes = 0;
}

void* arena_try_alloc(std::size_t n) {
  if (n == 0) n = 1;
  if (n > limit) return nullptr;
  const std::size_t size = round16(n);
  // First fit among the free blocks; a block with room to spare is split.
  bool all_in_use = true;  // so far: the walk's start may follow it
  for (std::size_t at = first_free; at < top;) {
    Header h = read_header(at);
    if (all_in_use && h.in_use != 0) first_free = at + header_size + h.size;
    if (h.in_use == 0) all_in_use = false;
    if (h.in_use == 0 && h.size >= size) {
      if (h.size >= size + smallest_split) {
        std::size_t rest = at + header_size + size;
        std::uint32_t rest_size = static_cast<std::uint32_t>(h.size - size - header_size);
        write_header(rest, Header{rest_size, static_cast<std::uint32_t>(size), 0, 0});
        tell_next(rest, rest_size);
        h.size = static_cast<std::uint32_t>(size);
      }
      return hand_out(at, h, n);
    }
    at += header_size + h.size;
  }
  if (header_size + size > limit - top) return nullptr;
  std::size_t at = top;
  Header h{static_cast<std::uint32_t>(size), last_size, 0, 0};
  top += header_size + size;
  last_size = h.size;
  return hand_out(at, h, n);
}

void heap_overflow() {
  if (heap_overflow_hook != nullptr) heap_overflow_hook();
  std::_Exit(255);  // the hook does not return; this only guards a missing one
}

void* lnew(std::size_t n) {
  void* block = arena_try_alloc(n);
  if (block != nullptr) return block;
  heap_overflow();
}

void ldisp(void* block) {
  if (block == nullptr) return;
  unsigned char* p = static_cast<unsigned char*>(block);
  std::size_t at = static_cast<std::size_t>(p - storage) - header_size;
  Header h = read_header(at);
  in_use_bytes -= h.size;
  ARENA_POISON(p, h.size);
  h.in_use = 0;
  h.requested = 0;
  // Merge with a free block behind, then with a free block in front.
  std::size_t next = at + header_size + h.size;
  if (next < top) {
    Header n = read_header(next);
    if (n.in_use == 0) h.size += static_cast<std::uint32_t>(header_size + n.size);
  }
  // A block in front that starts below first_free is in use: its header
  // need not be read.
  if (at > 0 && at - header_size - h.prev_size >= first_free) {
    std::size_t prev = at - header_size - h.prev_size;
    Header b = read_header(prev);
    if (b.in_use == 0) {
      b.size += static_cast<std::uint32_t>(header_size + h.size);
      at = prev;
      h = b;
    }
  }
  if (at < first_free) first_free = at;
  if (at + header_size + h.size == top) {
    // The last block: its bytes go back to the top, and the block in front
    // (in use, or none) is the last one now.
    top = at;
    last_size = h.prev_size;
    return;
  }
  write_header(at, h);
  tell_next(at, h.size);
}

std::size_t arena_in_use() { return in_use_bytes; }

std::size_t arena_top() { return top; }

std::vector<ArenaSpan> arena_free_spans() {
  std::vector<ArenaSpan> spans;
  for (std::size_t at = 0; at < top;) {
    Header h = read_header(at);
    if (h.in_use == 0) spans.push_back(ArenaSpan{at, header_size + h.size});
    at += header_size + h.size;
  }
  return spans;
}

}  // namespace litseek
