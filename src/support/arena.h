#pragma once
#include <cstddef>

namespace litseek {

// The program's heap: one fixed arena, 64 KiB as the data segment it stands
// in for, with a free list so that a released block serves a later request.

inline constexpr std::size_t arena_default_size = 64 * 1024;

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

// Bytes handed out and not yet released (for tests and leak checks).
std::size_t arena_in_use();

// Installed by start-up: writes the heap-overflow texts and ends the run.
// The default ends the process with status 255 and no text.
using HeapOverflowHook = void (*)();
extern HeapOverflowHook heap_overflow_hook;

}  // namespace litseek
