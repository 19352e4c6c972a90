// Start-up and the end of a run.
#include "io/program.h"

#include <new>

#include "io/line_reader.h"
#include "io/output_stream.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"

namespace litseek {

std::uint8_t exit_status = 0;
bool ending = false;

namespace {

BreakVector saved_break = {break_default, nullptr};
bool break_hooked = false;
bool files_set_up = false;  // start-up has come to finit

BoundedString text_of(std::string_view s) {
  BoundedString b;
  bounded_assign(b, s);
  return b;
}

// Ctrl-Break: the vector saved at start goes back and the break is raised
// again, so the run ends as if it had never been hooked. Nothing is flushed.
void on_break(int) { dos_chain_break(saved_break); }

void restore_break() {
  if (break_hooked) dos_set_break_vector(saved_break);
  break_hooked = false;
}

}  // namespace

void start_up(int argc, char** argv) {
  // No room for the command tail, say: there is no room to throw either,
  // so operator new stops the run itself until start-up is done.
  std::set_new_handler(stop_out_of_room);
  host_prepare_process();
  dos_record_process(argc, argv);
  std::string_view tail = dos_command_tail();
  program_record.tail = tail.data();
  program_record.tail_length = tail.size();
  program_record.path = dos_get_version().major >= 3 ? dos_program_path() : "";
  saved_break = dos_get_break_vector();
  if (saved_break.kind != break_ignored) {  // an ignored break stays ignored
    dos_set_break_vector(BreakVector{break_handled, on_break});
    break_hooked = true;
  }
  heap_overflow_hook = stop_heap_overflow;
  files_set_up = true;
  finit();
  std::set_new_handler(nullptr);
}

void finit() { finitpio(); }

void finitpio() {
  file_table[std_in] = FileEntry{0, mode_readable, nullptr, nullptr, nullptr, 0};
  file_table[std_out] = FileEntry{1, mode_writable, nullptr, nullptr, nullptr, 0};
  file_table[std_err] = FileEntry{2, mode_writable, nullptr, nullptr, nullptr, 0};
  // The console is read and written unbuffered; everything else buffered.
  if (!is_console(fileclass(0))) give_buffer_block(std_in);
  if (fileclass(1) != class_console_output && give_buffer_block(std_out))
    dos_collect_writes(1, true);
  // Which file standard output is, should it be one the run is to read.
  dos_note_output(1);
  io_status = 0;
}

void fterm() { fclose_all(); }

[[noreturn]] void end_program() {
  ending = true;
  fterm();
  restore_break();
  dos_terminate(exit_status);
}

[[noreturn]] void halt(std::uint16_t status) {
  if (ending) {
    restore_break();
    dos_terminate(exit_status);
  }
  exit_status = static_cast<std::uint8_t>(status & 0xFF);
  end_program();
}

void stack_dump_notice(FileNumber f) {
  fputs(text_of("Cheap stack dump linked in => no dump."), f);
  fnewline(f);
}

[[noreturn]] void stop_heap_overflow() {
  fputs(text_of("***NEW: Heap overflow"), std_err);
  fnewline(std_err);
  stack_dump_notice(std_err);
  halt(255);
}

[[noreturn]] void stop_out_of_room() {
  // Before finit, only the error file is needed, unbuffered as finit
  // makes it; nothing else is open to be closed.
  if (!files_set_up) file_table[std_err] = FileEntry{2, mode_writable, nullptr, nullptr, nullptr, 0};
  stop_heap_overflow();
}

[[noreturn]] void stop_wild_descriptor() {
  fputs(text_of("***Wild file descriptor returned by Open"), std_err);
  fnewline(std_err);
  halt(255);
}

void reset_program_end_state() {
  exit_status = 0;
  ending = false;
  saved_break = BreakVector{break_default, nullptr};
  break_hooked = false;
  files_set_up = false;
}

}  // namespace litseek
