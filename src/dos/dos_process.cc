// The process services of the DOS call gate: what start-up records of the
// program segment prefix (the command tail and the program path), the
// environment, the DOS version, the switch character, the Ctrl-Break
// vector (SIGINT here) and terminate (4Ch). Over the host table and nothing
// else. The tail is formed once at start-up and never changes in a run.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"

namespace litseek {

ProgramRecord program_record;
char switch_character = '-';
char path_separator = '/';

namespace {

std::string tail_text;
std::string path_text;

// One pass over the argument: find_first_of looks for each of the four in
// turn, some 100 instructions an argument of 100,000 file names.
bool needs_quotes(std::string_view a) {
  for (const char c : a)
    if (c == ' ' || c == '\t' || c == ',' || c == '"') return true;
  return false;
}

// The bytes append_to_tail adds for a.
std::size_t tail_size_of(std::string_view a) {
  if (a.empty()) return 2;
  if (!needs_quotes(a)) return 1 + a.size();
  return 3 + a.size() + static_cast<std::size_t>(std::count(a.begin(), a.end(), '"'));
}
}  // namespace

void append_to_tail(std::string& tail, std::string_view a) {
  tail += ' ';
  if (a.empty()) {
    tail += ',';
  } else if (needs_quotes(a)) {
    tail += '"';
    for (char c : a) {
      if (c == '"') tail += '"';
      tail += c;
    }
    tail += '"';
  } else {
    tail += a;
  }
}

std::string form_command_tail(const std::vector<std::string_view>& arguments) {
  std::string tail;
  for (std::string_view a : arguments) append_to_tail(tail, a);
  return tail;
}

void dos_record_process(int argc, char** argv) {
  // Formed in place, one argument at a time: 100,000 names make a tail of
  // a megabyte, and no second list of them is kept.
  std::size_t size = 0;
  for (int i = 1; i < argc; ++i) size += tail_size_of(argv[i]);
  tail_text.clear();
  tail_text.reserve(size);
  for (int i = 1; i < argc; ++i) append_to_tail(tail_text, argv[i]);
  path_text = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
}

std::string_view dos_command_tail() { return tail_text; }
const char* dos_program_path() { return path_text.c_str(); }

const char* dos_env_lookup(std::string_view name) {
  char** env = host.environment();
  if (env == nullptr) return nullptr;
  for (; *env != nullptr; ++env) {
    const char* entry = *env;
    if (std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=')
      return entry + name.size() + 1;
  }
  return nullptr;
}

DosVersion dos_get_version() {
  io_status = 0;
  return DosVersion{static_cast<std::uint8_t>(host.dos_version()), 0};
}

char dos_get_switch_char() {
  io_status = 0;
  return host.switch_char();
}

BreakVector dos_get_break_vector() {
  io_status = 0;
  struct sigaction sa;
  ::sigaction(SIGINT, nullptr, &sa);
  if (sa.sa_handler == SIG_IGN) return BreakVector{break_ignored, nullptr};
  if (sa.sa_handler == SIG_DFL) return BreakVector{break_default, nullptr};
  return BreakVector{break_handled, sa.sa_handler};
}

void dos_set_break_vector(BreakVector vector) {
  io_status = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = vector.kind == break_ignored   ? SIG_IGN
                  : vector.kind == break_default ? SIG_DFL
                                                 : vector.handler;
  ::sigaction(SIGINT, &sa, nullptr);
}

void dos_chain_break(BreakVector saved) {
  flush_collected_writes_on_break();
  dos_set_break_vector(saved);
  if (saved.kind == break_handled && saved.handler != nullptr) {
    saved.handler(SIGINT);
    return;
  }
  sigset_t only_int;
  sigemptyset(&only_int);
  sigaddset(&only_int, SIGINT);
  ::raise(SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &only_int, nullptr);
}

[[noreturn]] void dos_terminate(std::uint8_t status) {
  flush_collected_writes();
  report_worker_counts();
  restore_host_offsets();
  host.exit(status);
  std::_Exit(status);  // only a test's host returns from exit
}

}  // namespace litseek
