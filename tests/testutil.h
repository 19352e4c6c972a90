#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_string.h"

namespace litseek::test {

// Base fixture: the POSIX host, every module's state at its start value and
// a fresh arena, before and after each test.
class LitseekTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A temporary directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;  // root + "/" + relative
  // Writes bytes to relative (parent directories are made as needed).
  std::string write(std::string_view relative, std::string_view bytes) const;
  std::string mkdir(std::string_view relative) const;
  // Opens the folder to every user (mode 0755), for runs as another user.
  // False when a folder above it keeps other users out all the same.
  bool open_to_everyone() const;

 private:
  std::string root_;
};

// For a test whose runs drop to the user nobody (RunOptions::unprivileged):
// opens dir to every user, or skips the test, with the reason, where a
// folder above it (a private TMPDIR, a root folder of mode 0700) keeps
// nobody out. Run by another user, the runs stay that user's: no skip.
#define LITSEEK_OPEN_TO_NOBODY_OR_SKIP(dir)                                                    \
  do {                                                                                         \
    if (!(dir).open_to_everyone() && ::geteuid() == 0)                                         \
      GTEST_SKIP() << "the user nobody cannot reach " << (dir).root()                          \
                   << ": a folder above it is closed to other users (set TMPDIR to one open to " \
                      "them)";                                                                 \
  } while (false)

// A BoundedString holding s (its first 100 bytes).
inline BoundedString bs(std::string_view s) {
  BoundedString b;
  bounded_assign(b, s);
  return b;
}

// The base fixture, run inside a temporary directory of its own (tmp_),
// so relative names, '.', "c:" and "c:." name the test's tree.
class InTempDirTest : public LitseekTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir tmp_;

 private:
  std::string old_cwd_;
};

std::string read_file(const std::string& path);
// Every byte from the DOS handle's position on, through DOS reads of n.
std::string read_to_end(std::uint16_t handle, std::size_t n);
// The counts a run wrote to the file LITSEEK_WORKER_COUNTS named ("workers",
// "blocks_read", "blocks_tallied", "files_asked", "files_read_ahead",
// "files_tallied", "requests_abandoned", "memory_given_back"); empty when it
// wrote none.
std::map<std::string, std::uint64_t> read_worker_counts(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// Entries a tree holds besides files and folders; each fails the test when
// it cannot be made.
void make_link(const std::string& target, const std::string& link);  // symbolic
void make_fifo(const std::string& path);
// An AF_UNIX socket bound at path: its descriptor, or -1 after a failure.
int bind_socket(const std::string& path);
// A socket entry at path, its descriptor closed again.
void make_socket(const std::string& path);

// "a\nb\n" -> "a\r\nb\r\n": test data is written with \n and stored CR LF.
std::string crlf(std::string_view text);

// Running the built binary.
struct RunOptions {
  std::string stdin_data;          // fed through a pipe
  bool stdin_from_file = false;    // feed stdin_data from a regular file instead
  bool no_banner = true;           // sets NO(C)=1 in the environment
  std::vector<std::string> env;    // extra "NAME=value" entries
  std::string cwd;                 // working directory ("" = inherit)
  std::string stdout_path;         // stdout to this file instead of a pipe
  std::vector<int> closed_fds;     // descriptors closed in the child (0, 1 or 2)
  int fill_descriptors_to = 0;     // open /dev/null on 3..this in the child
  int timeout_seconds = 60;        // a hang past this kills the child
  // Run by root, the child runs as the unprivileged user nobody (user and
  // group 65534, no other groups), so that permissions hold for it as for
  // any user; run by anyone else, this changes nothing. run_litseek then
  // runs a copy of the binary that nobody may execute, without
  // LITSEEK_WRAPPER. The files the run uses must be open to that user
  // (TempDir::open_to_everyone).
  bool unprivileged = false;
  // Soft resource limits, set in the child before the exec: each a
  // resource (RLIMIT_AS, RLIMIT_NPROC) and its value (bytes, processes).
  struct SoftLimit {
    int resource;
    std::uint64_t value;
  };
  std::vector<SoftLimit> soft_limits;
  // Standard input (a pipe) stays open after stdin_data until standard
  // output holds these bytes, has left them, or has ended: output that must
  // come before the input ends is tested without timing (a run that holds
  // it back meets the timeout).
  std::optional<std::string> hold_stdin_until;
};
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;
};
RunResult run_litseek(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs any program (path, then its arguments) the same way.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
std::string litseek_binary();
bool have_program(const std::string& name);  // on PATH
// A run still going after this long has hung (valgrind included).
inline constexpr int hang_seconds = 120;
// Options for a run inside cwd that counts as hung after timeout_seconds.
RunOptions inside(const std::string& cwd, int timeout_seconds = RunOptions{}.timeout_seconds);

// The run ended by itself (no timeout, no signal) with status, and wrote
// exactly out to standard output and err to standard error.
void expect_run(const RunResult& r, std::string_view out, std::string_view err = "",
                int status = 0);
// got == want; on a mismatch, where they part and a little of each, so that
// large outputs stay readable.
void expect_same_bytes(std::string_view got, std::string_view want);

// Host seam helpers. Each replaces one entry of the host table; the base
// fixture's TearDown puts the POSIX table back.
struct WriteLog {
  int calls = 0;                       // host writes made
  std::vector<std::string> chunks;     // what each write was handed
  std::vector<int> fds;
};
extern WriteLog write_log;
// Every host write is recorded in write_log; the bytes go nowhere.
void record_writes();
// What the recorded writes handed to descriptor fd, in order.
std::string written_to(int fd);
// The same, and write_log emptied for what comes next.
std::string take_written(int fd);
// Start-up as a scan needs it: the standard handles as finitpio leaves them
// (standard output made unbuffered if asked), every host write recorded,
// and the line buffer taken from the arena.
void start_recorded_scan(bool unbuffered_output = false);
// The first n writes succeed (recorded); then writes fail with err: once
// (only the (n+1)-th) or always.
void fail_write_after(int n, int err, bool once);
// A disk that fills up: the first n writes succeed (recorded), the next
// takes at most max_bytes, and every later one fails with ENOSPC.
void disk_full_after(int n, std::size_t max_bytes);

}  // namespace litseek::test
