#pragma once
#include <cstdint>

#include "io/file_table.h"

namespace litseek {

// The frame of a run: start-up before the main part, and every way it ends.

// Start-up: records the command tail, the environment and the DOS version
// (and, from DOS 3 on, the program path), hooks Ctrl-Break, and sets up file
// numbers 0 to 2 buffered or not by device class (finit). The arena must be
// ready; main calls reset_program_state first.
void start_up(int argc, char** argv);
void finit();
void finitpio();

// The end steps with the exit status chosen so far: fterm, the Ctrl-Break
// vector restored, DOS terminate.
[[noreturn]] void end_program();
void fterm();

// Ends the run with status (its low byte) after the end steps. A stop raised
// while the run is already ending terminates at once with the status chosen
// before.
[[noreturn]] void halt(std::uint16_t status);

// The two fatal stops (status 255).
[[noreturn]] void stop_heap_overflow();       // "***NEW: Heap overflow"
[[noreturn]] void stop_wild_descriptor();     // "***Wild file descriptor returned by Open"
// Where the host has no room for what the DOS machine itself needs (a
// std::bad_alloc that reaches main), the run stops as an exhausted heap
// stops it: the output so far is written (before start-up has set up the
// files, only the stop's text, to the error file).
[[noreturn]] void stop_out_of_room();
// "Cheap stack dump linked in => no dump." and a line end, to f.
void stack_dump_notice(FileNumber f);

extern std::uint8_t exit_status;
extern bool ending;

void reset_program_end_state();

}  // namespace litseek
