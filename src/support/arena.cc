#include "support/arena.h"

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

// Each block is preceded by a 16-byte header; with sanitizers the header is
// poisoned, so running off the end of one block into the next is caught.
// Block sizes are rounded to 16 so every block starts 16-aligned.
struct Header {
  std::uint32_t size;       // bytes of the block after the header
  std::uint32_t next_free;  // offset of the next free header, or none
  std::uint32_t in_use;
  std::uint32_t requested;  // bytes the caller asked for
};
static_assert(sizeof(Header) == 16);

constexpr std::uint32_t none = 0xFFFFFFFF;
alignas(16) unsigned char storage[arena_default_size];
std::size_t limit = arena_default_size;  // usable bytes of storage
std::size_t top = 0;                     // first byte never handed out
std::uint32_t free_head = none;
std::size_t in_use_bytes = 0;

Header* header_at(std::uint32_t offset) { return reinterpret_cast<Header*>(storage + offset); }

// Headers are read and written with the poison lifted for the moment.
Header* open_header(std::uint32_t offset) {
  ARENA_UNPOISON(storage + offset, sizeof(Header));
  return header_at(offset);
}
void close_header(std::uint32_t offset) { ARENA_POISON(storage + offset, sizeof(Header)); }

std::size_t round16(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

void* hand_out(std::uint32_t offset, std::size_t requested) {
  Header* h = open_header(offset);
  h->in_use = 1;
  h->requested = static_cast<std::uint32_t>(requested);
  std::size_t size = h->size;
  close_header(offset);
  in_use_bytes += size;
  unsigned char* block = storage + offset + sizeof(Header);
  ARENA_UNPOISON(block, requested);
  return block;
}

}  // namespace

void arena_reset(std::size_t size) {
  if (size > arena_default_size) size = arena_default_size;
  ARENA_POISON(storage, arena_default_size);
  limit = size & ~static_cast<std::size_t>(15);
  top = 0;
  free_head = none;
  in_use_bytes = 0;
}

void* arena_try_alloc(std::size_t n) {
  if (n == 0) n = 1;
  std::size_t size = round16(n);
  // First fit from the free list; a block much larger than asked is split.
  std::uint32_t prev = none;
  for (std::uint32_t at = free_head; at != none;) {
    Header* h = open_header(at);
    std::uint32_t next = h->next_free;
    if (h->size >= size) {
      if (h->size >= size + sizeof(Header) + 16) {
        std::uint32_t rest = static_cast<std::uint32_t>(at + sizeof(Header) + size);
        Header* r = open_header(rest);
        r->size = static_cast<std::uint32_t>(h->size - size - sizeof(Header));
        r->next_free = next;
        r->in_use = 0;
        r->requested = 0;
        close_header(rest);
        h->size = static_cast<std::uint32_t>(size);
        next = rest;
      }
      close_header(at);
      if (prev == none) {
        free_head = next;
      } else {
        open_header(prev)->next_free = next;
        close_header(prev);
      }
      return hand_out(at, n);
    }
    close_header(at);
    prev = at;
    at = next;
  }
  if (top + sizeof(Header) + size > limit) return nullptr;
  std::uint32_t at = static_cast<std::uint32_t>(top);
  top += sizeof(Header) + size;
  Header* h = open_header(at);
  h->size = static_cast<std::uint32_t>(size);
  h->next_free = none;
  h->in_use = 0;
  close_header(at);
  return hand_out(at, n);
}

void* lnew(std::size_t n) {
  void* block = arena_try_alloc(n);
  if (block != nullptr) return block;
  if (heap_overflow_hook != nullptr) heap_overflow_hook();
  std::_Exit(255);  // the hook does not return; this only guards a missing one
}

void ldisp(void* block) {
  if (block == nullptr) return;
  unsigned char* p = static_cast<unsigned char*>(block);
  std::uint32_t at = static_cast<std::uint32_t>(p - storage - sizeof(Header));
  Header* h = open_header(at);
  h->in_use = 0;
  std::size_t size = h->size;
  h->next_free = free_head;
  close_header(at);
  free_head = at;
  in_use_bytes -= size;
  ARENA_POISON(p, size);
}

std::size_t arena_in_use() { return in_use_bytes; }

}  // namespace litseek
