#pragma once
#include <cstddef>
#include <vector>

namespace litseek {

// The program's heap: one fixed arena, 64 KiB as the data segment it stands
// in for, with a free list so that a released block serves a later request.

inline constexpr std::size_t arena_default_size = 64 * 1024;

// What a run can hold at once. Every block costs a 16-byte header and its
// size rounded up to 16:
//   the line buffer, 1024 bytes, for the whole run           1040
//   standard input's and standard output's 522-byte blocks,
//   when the one is not the console and the other buffered   2 x 544
//   the walker's path buffer, 102 bytes                       128
//   one 102-byte pattern buffer per level, down to the
//   deepest level a 100-character path allows (50)           50 x 128
//   the 522-byte block of the one named file open at a time   544
// 1040 + 1088 + 128 + 6400 + 544 = 9200 bytes, a seventh of the arena.
inline constexpr std::size_t arena_peak_bound = 9200;

// Empties the arena and makes it size bytes (at most the default); every
// block handed out before is forgotten. Tests use small sizes to run dry.
void arena_reset(std::size_t size = arena_default_size);

// A block of n bytes, or nullptr when no free block and no fresh space can
// serve it. For the buffer blocks whose absence the program survives.
void* arena_try_alloc(std::size_t n);

// A block of n bytes; when the arena cannot serve it, the heap-overflow stop
// runs (through heap_overflow_hook) and lnew does not return.
void* lnew(std::size_t n);

// Gives back a block from lnew or arena_try_alloc; nullptr is ignored.
void ldisp(void* block);

// Bytes handed out and not yet released (for tests and leak checks): the
// blocks' sizes rounded up to 16, or more where the rest of a free block
// was too small to stand alone.
std::size_t arena_in_use();

// The arena's shape, for tests: the end of the last block, and each free
// block between 0 and that end (its offset and its bytes, header included)
// in address order. A released block merges with its free neighbours and a
// free block at the top gives its bytes back to it, so releasing whatever
// was requested since a moment leaves both exactly as they were then.
struct ArenaSpan {
  std::size_t offset;
  std::size_t length;
  bool operator==(const ArenaSpan&) const = default;
};
std::size_t arena_top();
std::vector<ArenaSpan> arena_free_spans();

// Installed by start-up: writes the heap-overflow texts and ends the run.
// The default ends the process with status 255 and no text.
using HeapOverflowHook = void (*)();
extern HeapOverflowHook heap_overflow_hook;

// The heap-overflow stop, through the hook: where lnew finds no room, and
// where the host has no room for what the DOS machine must hold to go on.
[[noreturn]] void heap_overflow();

}  // namespace litseek
