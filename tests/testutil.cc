/*
 * Gives the tests their common ground: a fixture that puts the program's global state back around
 * a test, temporary folders with files, links and sockets in them, a runner for the real binary,
 * and host writes that record, fail or run out of room. Tests inside the process install one of
 * those writes in the host table and read the outcome from write_log. Tests of the binary go
 * through run_litseek, which picks what to start and hands it to run_program; there a single poll
 * loop feeds the child's input and collects its output until both are done or the time is up.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/driver.h"
#include "core/line_matcher.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"

extern char** environ;

namespace litseek::test {

// Also called again inside a test to start a table row afresh. It puts the posix host back and
// empties write_log, so a recording or failing write has to be installed after it.
void LitseekTest::SetUp() {
  workers_force(0);
  host_use_posix();
  arena_reset();
  reset_program_state();
  // The tests see every DOS write as its own host write.
  dos_write_behind_enabled = false;
  write_log = WriteLog{};
}

void LitseekTest::TearDown() {
  // The workers stopped first: one may still be at an abandoned request,
  // through the host table the test set.
  workers_force(0);
  host_use_posix();
  reset_program_state();
  dos_write_behind_enabled = true;
  // SetUp does not touch this switch, so a test that turns it off relies on this line to restore
  // it for the next.
  files_ahead_enabled = true;
}

void InTempDirTest::SetUp() {
  LitseekTest::SetUp();
  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  old_cwd_ = here;
  ASSERT_EQ(::chdir(tmp_.root().c_str()), 0);
}

// The old folder is entered again before tmp_ is destroyed, so the process is not left in a
// removed folder.
void InTempDirTest::TearDown() {
  ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  LitseekTest::TearDown();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/litseek-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  root_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable and readable again so it can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::none, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so a link to a folder is passed over; otherwise a folder outside the
    // tree could have its mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
  std::filesystem::remove_all(root_, ec);
}

std::string TempDir::path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

std::string TempDir::write(std::string_view relative, std::string_view bytes) const {
  std::string p = path(relative);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  write_file(p, bytes);
  return p;
}

std::string TempDir::mkdir(std::string_view relative) const {
  std::string p = path(relative);
  std::filesystem::create_directories(p);
  return p;
}

bool TempDir::open_to_everyone() const {
  if (::chmod(root_.c_str(), 0755) != 0) return false;
  // Another user can get to the folder only if every folder above it lets others pass. For /tmp/x
  // this checks /tmp and then /.
  for (std::filesystem::path p = std::filesystem::path(root_).parent_path();; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

// Reads pairs of a name and a number. A name that comes twice keeps its last number, and an absent
// file gives an empty map.
std::map<std::string, std::uint64_t> read_worker_counts(const std::string& path) {
  std::map<std::string, std::uint64_t> counts;
  std::istringstream in(read_file(path));
  std::string name;
  std::uint64_t n;
  while (in >> name >> n) counts[name] = n;
  return counts;
}

// Asks for n bytes at a time until a read gives 0, so a small n makes the file come in many
// pieces. With n of 0 the result is empty.
std::string read_to_end(std::uint16_t handle, std::size_t n) {
  std::string out, chunk(n, '\0');
  while (const std::size_t got = dos_read(handle, chunk.data(), n)) out.append(chunk.data(), got);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

int bind_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit with its closing NUL, hence >=; the copy below takes size + 1 bytes.
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "no socket bound at " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void make_socket(const std::string& path) {
  const int fd = bind_socket(path);
  if (fd >= 0) ::close(fd);
}

// Puts a CR before each LF, so a, LF, b becomes a, CR, LF, b; an LF that already has its CR gets a
// second one.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string litseek_binary() { return LITSEEK_BINARY; }

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

RunOptions inside(const std::string& cwd, int timeout_seconds) {
  RunOptions o;
  o.cwd = cwd;
  o.timeout_seconds = timeout_seconds;
  return o;
}

void expect_run(const RunResult& r, std::string_view out, std::string_view err, int status) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, status);
  expect_same_bytes(r.out, out);
  EXPECT_EQ(r.err, err);
}

void expect_same_bytes(std::string_view got, std::string_view want) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // The window starts 40 bytes before the difference and is at most 80 long: for byte 100 it
  // begins at 60. Since at is never past the end of either text, from is a valid start for both.
  const std::size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << "output differs at byte " << at << " (got " << got.size() << " bytes, want "
                << want.size() << ")\n  got:  "
                << testing::PrintToString(std::string(got.substr(from, 80)))
                << "\n  want: " << testing::PrintToString(std::string(want.substr(from, 80)));
}

namespace {
constexpr uid_t nobody = 65534;

// Without root the user cannot be changed, and the run goes ahead as the present user.
bool drops_to_nobody(const RunOptions& options) { return options.unprivileged && ::geteuid() == 0; }

// A copy of the binary in a folder open to every user, for runs as nobody:
// the build folder may lie where nobody cannot reach it (under /root).
const std::string& binary_for_nobody() {
  // Static, so the copy is made once, at the first such run, and removed when the test process
  // ends.
  static TempDir dir;
  static const std::string copy = [] {
    const std::string to = dir.path("litseek");
    std::error_code ec;
    std::filesystem::copy_file(litseek_binary(), to, ec);
    if (ec || ::chmod(to.c_str(), 0755) != 0 || !dir.open_to_everyone()) {
      ADD_FAILURE() << "no copy of the binary that the user nobody can run in " << dir.root();
    }
    return to;
  }();
  return copy;
}
}  // namespace

RunResult run_litseek(const std::vector<std::string>& args, const RunOptions& options) {
  // These runs come first and so never use the wrapper.
  if (drops_to_nobody(options)) return run_program(binary_for_nobody(), args, options);
  // LITSEEK_WRAPPER (valgrind, say) runs the binary as its first argument.
  const char* wrapper = std::getenv("LITSEEK_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') {
    std::vector<std::string> wrapped{litseek_binary()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program(wrapper, wrapped, options);
  }
  return run_program(litseek_binary(), args, options);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult result;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NO(C)=", 6) != 0) env.emplace_back(*e);
  if (options.no_banner) env.emplace_back("NO(C)=1");
  for (const std::string& e : options.env) env.push_back(e);

  std::string stdin_file;
  if (options.stdin_from_file) {
    char name[] = "/tmp/litseek-stdin-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    stdin_file = name;
    write_file(stdin_file, options.stdin_data);
  }

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  for (const std::string& a : args) argv_strings.push_back(a);
  std::vector<char*> argv_ptrs;
  for (std::string& a : argv_strings) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  // The child leaves with 127 if the folder cannot be entered or the program cannot be started,
  // 126 if the user cannot be changed and 125 if a limit cannot be set. The working folder changes
  // first, so a relative stdout_path is taken from there.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.stdin_from_file) {
      int fd = ::open(stdin_file.c_str(), O_RDONLY);
      ::dup2(fd, 0);
      ::close(fd);
    } else {
      ::dup2(in_pipe[0], 0);
    }
    if (!options.stdout_path.empty()) {
      int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::close(fd);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    // A child that kept the writing end of its own input pipe would never see the end of input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(fd);
    // Occupies each number from 3 up to the given one; they stay open through execve, so the
    // program starts with those numbers taken.
    for (int fd = 3; fd <= options.fill_descriptors_to; ++fd) {
      int opened = ::open("/dev/null", O_RDONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
    for (int fd : options.closed_fds) ::close(fd);
    // As with setpriv: the redirections are made first, then the user changes.
    if (drops_to_nobody(options) &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
         ::setresuid(nobody, nobody, nobody) != 0))
      ::_exit(126);
    for (const RunOptions::SoftLimit& soft : options.soft_limits) {
      struct rlimit limit;
      ::getrlimit(soft.resource, &limit);
      // Only the soft limit changes; the hard one is kept as getrlimit gave it.
      limit.rlim_cur = static_cast<rlim_t>(soft.value);
      if (::setrlimit(soft.resource, &limit) != 0) ::_exit(125);
    }
    ::execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (options.stdin_from_file) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  }

  // The child may be stuck writing output while its input pipe is full. A blocking write here
  // would then wait for good, with nobody reading that output.
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const std::optional<std::string>& hold = options.hold_stdin_until;
  // Standard input closes once it is all fed, or later when held.
  auto maybe_close_stdin = [&] {
    if (in_pipe[1] < 0 || fed < options.stdin_data.size()) return;
    // With hold "ab", output of "" or "a" keeps the input open; "ab", or an "x" that can no longer
    // become it, closes it, and so does the end of standard output.
    if (hold && out_fd >= 0 && result.out.size() < hold->size() &&
        hold->compare(0, result.out.size(), result.out) == 0)
      return;
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  char buf[65536];
  for (maybe_close_stdin(); out_fd >= 0 || err_fd >= 0 || in_pipe[1] >= 0; maybe_close_stdin()) {
    struct pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Polled only while bytes remain: a held pipe with nothing to send would be ready each time
    // and make the loop spin.
    if (in_pipe[1] >= 0 && fed < options.stdin_data.size()) fds[n++] = {in_pipe[1], POLLOUT, 0};
    // Worked out anew each round, so the timeout covers the whole run and not a single wait.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, n, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_pipe[1]) {
        // A child that has ended without reading all of its input makes
        // the write fail with EPIPE; the SIGPIPE that comes with it is
        // taken here, not left to end the test.
        sigset_t pipe_signal, old_mask;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
        ssize_t put = ::write(in_pipe[1], options.stdin_data.data() + fed,
                              options.stdin_data.size() - fed);
        if (put < 0 && errno == EPIPE) {
          const struct timespec no_wait = {0, 0};
          ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
          // sigtimedwait sets errno to EAGAIN when no signal is pending, and the test below would
          // take that for a full pipe and try again.
          errno = EPIPE;
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        if (put > 0) fed += static_cast<std::size_t>(put);
        // Any failure but a full pipe counts the rest as fed, which makes maybe_close_stdin close
        // the pipe.
        if (put < 0 && errno != EAGAIN) fed = options.stdin_data.size();
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {out_fd, err_fd, in_pipe[1]})
    if (fd >= 0) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (!stdin_file.empty()) ::unlink(stdin_file.c_str());
  return result;
}

WriteLog write_log;

namespace {
// Shared by failing_write and filling_write, so only one of the two can be set up at a time.
int writes_ok_left = 0;
int write_errno = 0;
bool write_fail_once = false;
std::size_t write_max_bytes = 0;

// Chunk i was written to fds[i]. Failed writes count in calls alone, so calls can be larger than
// the number of chunks.
ssize_t recording_write(int fd, const void* buf, std::size_t n) {
  ++write_log.calls;
  write_log.fds.push_back(fd);
  write_log.chunks.emplace_back(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

ssize_t failing_write(int fd, const void* buf, std::size_t n) {
  if (writes_ok_left > 0) {
    --writes_ok_left;
    return recording_write(fd, buf, n);
  }
  ++write_log.calls;
  if (write_fail_once) {
    host.write = recording_write;
  }
  errno = write_errno;
  return -1;
}

bool disk_full = false;

ssize_t filling_write(int fd, const void* buf, std::size_t n) {
  if (writes_ok_left > 0) {
    --writes_ok_left;
    return recording_write(fd, buf, n);
  }
  if (disk_full) {
    ++write_log.calls;
    errno = ENOSPC;
    return -1;
  }
  disk_full = true;
  // With a limit of 3, "abcdef" is recorded as "abc" and 3 is returned; the write after it fails
  // with ENOSPC. The disk counts as full even when the data was shorter than the limit.
  return recording_write(fd, buf, n < write_max_bytes ? n : write_max_bytes);
}
}  // namespace

void record_writes() { host.write = recording_write; }

std::string written_to(int fd) {
  std::string out;
  for (std::size_t i = 0; i < write_log.chunks.size(); ++i)
    if (write_log.fds[i] == fd) out += write_log.chunks[i];
  return out;
}

std::string take_written(int fd) {
  std::string out = written_to(fd);
  // Clears the whole log, including writes to other descriptors that have not been looked at.
  write_log = WriteLog{};
  return out;
}

void start_recorded_scan(bool unbuffered_output) {
  finitpio();
  if (unbuffered_output) make_unbuffered(std_out);
  record_writes();
  LineBuffer = static_cast<char*>(lnew(line_buffer_size));
}

// The first n writes succeed, so 0 fails the very first. With once the recorder takes over after
// that failure; otherwise each later write fails too.
void fail_write_after(int n, int err, bool once) {
  writes_ok_left = n;
  write_errno = err;
  write_fail_once = once;
  host.write = failing_write;
}

void disk_full_after(int n, std::size_t max_bytes) {
  writes_ok_left = n;
  write_max_bytes = max_bytes;
  disk_full = false;
  host.write = filling_write;
}

}  // namespace litseek::test
