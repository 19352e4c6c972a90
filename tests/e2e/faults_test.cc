// Faults end to end: the binary against a pipe that closes, binary and
// enormous input, entries that cannot be opened or must not be walked, names
// of every kind and an argument list near the host's limit. Every run has a
// generous timeout that only catches a hang; nothing here measures time.
// Suites named "Long" are the big runs of the release build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace litseek::test {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// The big runs read gigabytes; they get longer than hang_seconds before
// they count as hung.
constexpr int long_hang_seconds = 600;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// ---- Running the binary with descriptors of the test's own choosing.

// How the child starts with SIGPIPE: a shell or a parent may hand it on
// ignored or blocked, and the run must end by it all the same.
enum class PipeSignal { left_default, ignored, blocked };

const char* name_of(PipeSignal s) {
  switch (s) {
    case PipeSignal::left_default: return "SIGPIPE default";
    case PipeSignal::ignored: return "SIGPIPE ignored";
    case PipeSignal::blocked: return "SIGPIPE blocked";
  }
  return "";
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Starts the binary, under LITSEEK_WRAPPER as run_litseek does, with the
// read end of in and the write ends of out and err as its descriptors 0, 1
// and 2 and NO(C)=1; those three ends are closed here once it has them.
pid_t spawn_litseek(const std::vector<std::string>& args, Pipe& in, Pipe& out, Pipe& err,
                    const std::string& cwd = "", PipeSignal pipe_signal = PipeSignal::left_default,
                    const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv_strings;
  const char* wrapper = std::getenv("LITSEEK_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') argv_strings.emplace_back(wrapper);
  argv_strings.push_back(litseek_binary());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NO(C)=", 6) != 0) env.emplace_back(*e);
  env.emplace_back("NO(C)=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& a : argv_strings) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) {
    in.close_read();
    out.close_write();
    err.close_write();
    return pid;
  }
  // The originals are close-on-exec; their copies on 0, 1 and 2 are not.
  ::dup2(in.read, 0);
  ::dup2(out.write, 1);
  ::dup2(err.write, 2);
  ::signal(SIGPIPE, pipe_signal == PipeSignal::ignored ? SIG_IGN : SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(pipe_signal == PipeSignal::blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
  ::_exit(127);
}

// How the child ended; out and err are left empty.
RunResult wait_for(pid_t pid, int seconds = hang_seconds) {
  RunResult e;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return e;
    if (Clock::now() > deadline) {
      e.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Everything from fd until its end of file (or the deadline).
std::string read_all(int fd, int seconds = hang_seconds) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads from fd until what was read ends with want (or the deadline).
std::string read_until(int fd, std::string_view want, int seconds = hang_seconds) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline && !std::string_view(got).ends_with(want)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

// True once the child is held on a write to the pipe whose read end is fd:
// the pipe is full, or the kernel shows it waiting in a pipe write.
bool wait_until_held_on_output(pid_t pid, int fd, int seconds = hang_seconds) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  const std::string wchan_path = "/proc/" + std::to_string(pid) + "/wchan";
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
      if (queued >= capacity) return true;
      if (read_file(wchan_path).find("pipe_write") != std::string::npos) return true;
    }
    ::usleep(2000);
  }
  return false;
}

// SIGPIPE ignored in the test process while it feeds a child that may die.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

// A FIFO whose write end this process holds. Its read end is held too until
// drop_reader, so the write end opens at once and nothing written is lost
// before the program has opened the FIFO.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) std::abort();
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (reader_ < 0 || writer_ < 0) std::abort();
  }
  ~HeldFifo() {
    drop_reader();
    close_writer();
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;
  int writer() const { return writer_; }
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void drop_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }
  void close_writer() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// A bound AF_UNIX socket at path, closed again at the end of the test.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(bind_socket(path)) {}
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// ---- Standard output to a pipe that closes.

// As in `litseek x big | head -c 1`: the reader takes one byte and goes
// away. The next block the program writes ends the run by SIGPIPE, whatever
// disposition it was started with, while most of its input is still
// unwritten: the feeder then finds no reader left (EPIPE).
TEST(FaultsClosedPipe, EndsBySigpipeBeforeMostOfItsInputIsRead) {
  constexpr std::size_t input_cap = std::size_t{256} << 20;
  constexpr std::size_t read_at_most = std::size_t{16} << 20;
  std::string chunk;
  for (int i = 0; i < 16384; ++i) chunk += "x\r\n";
  SigpipeIgnored guard;
  for (bool through_fifo : {false, true}) {
    for (PipeSignal pipe_signal :
         {PipeSignal::left_default, PipeSignal::ignored, PipeSignal::blocked}) {
      SCOPED_TRACE(std::string(through_fifo ? "named FIFO, " : "standard input, ") +
                   name_of(pipe_signal));
      TempDir dir;
      Pipe in, out, err;
      std::unique_ptr<HeldFifo> fifo;
      std::vector<std::string> args{"x"};
      int feed = in.write;
      if (through_fifo) {
        fifo = std::make_unique<HeldFifo>(dir.path("fifo"));
        args.push_back(dir.path("fifo"));
        feed = fifo->writer();
        in.close_write();  // standard input is empty and unread
      }
      const pid_t pid = spawn_litseek(args, in, out, err, "", pipe_signal);
      ::fcntl(feed, F_SETFL, ::fcntl(feed, F_GETFL) | O_NONBLOCK);

      std::size_t fed = 0;
      bool broken = false;
      char first = 0;
      bool got_first = false;
      const auto deadline = Clock::now() + std::chrono::seconds(hang_seconds);
      while (!broken && fed < input_cap && Clock::now() < deadline) {
        pollfd fds[2] = {{feed, POLLOUT, 0}, {out.read, POLLIN, 0}};
        ::poll(fds, out.read >= 0 ? 2 : 1, 100);
        if (out.read >= 0 && fds[1].revents != 0) {
          got_first = ::read(out.read, &first, 1) == 1;
          out.close_read();  // what head -c 1 does after its byte
          if (fifo) fifo->drop_reader();  // the program holds the FIFO open now
        }
        if (fds[0].revents != 0) {
          const ssize_t put = ::write(feed, chunk.data(), chunk.size());
          if (put > 0) fed += static_cast<std::size_t>(put);
          if (put < 0 && errno == EPIPE) broken = true;
        }
      }
      const RunResult e = wait_for(pid);
      ASSERT_TRUE(got_first);
      EXPECT_EQ(first, through_fifo ? args[1][0] : '<') << "the first byte of the first report line";
      EXPECT_TRUE(broken) << "the program still had the input open after " << fed << " bytes";
      EXPECT_LT(fed, read_at_most);
      EXPECT_FALSE(e.timed_out);
      EXPECT_EQ(e.signal, SIGPIPE);
      EXPECT_EQ(read_all(err.read), "");
    }
  }
}

// ---- Standard output that a parent left non-blocking.

// A write the pipe cannot take at once waits until it can, and goes on:
// read slowly, the pipe fills again and again, and every byte arrives.
TEST(FaultsNonBlockingOutput, SlowReaderGetsEveryByte) {
  TempDir dir;
  std::string input, want;
  for (int i = 0; i < 100000; ++i) {
    input += "x " + std::to_string(i) + "\r\n";
    want += "big x " + std::to_string(i) + "\r\n";
  }
  dir.write("big", input);
  Pipe in, out, err;
  in.close_write();
  // The status flags belong to the pipe's open file, which the child shares.
  ASSERT_EQ(::fcntl(out.write, F_SETFL, O_NONBLOCK), 0);
  const pid_t pid = spawn_litseek({"x", "big"}, in, out, err, dir.root());
  // Nothing is taken until the pipe is half full, then 4 KiB at a time
  // with a pause after each: the program is far faster.
  const int capacity = ::fcntl(out.read, F_GETPIPE_SZ);
  const auto deadline = Clock::now() + std::chrono::seconds(hang_seconds);
  for (int queued = 0; queued < capacity / 2 && Clock::now() < deadline; ::usleep(1000))
    ::ioctl(out.read, FIONREAD, &queued);
  std::string got;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{out.read, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out.read, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    ::usleep(200);
  }
  RunResult r = wait_for(pid);
  r.out = got;
  r.err = read_all(err.read);
  expect_run(r, want);
}

// ---- Workers that cannot be had.

// args run as o says, under the soft limit of resource given (RLIMIT_AS
// in bytes, RLIMIT_NPROC in processes), with LITSEEK_THREADS=threads.
RunResult run_litseek_limited(const std::vector<std::string>& args, int resource, std::uint64_t value,
                              const std::string& threads, RunOptions o) {
  o.env.push_back("LITSEEK_THREADS=" + threads);
  o.soft_limits.push_back({resource, value});
  return run_litseek(args, o);
}

// Under an address-space limit that leaves room for the workers, one that
// leaves none for their buffers, and (as nobody, where the test runs as
// root) a process limit that refuses most threads, a run that asks for
// every worker gives the bytes and the status of the run without workers.
TEST(WorkerLimitsLong, RunsThatCannotHaveThemGiveTheSameOutput) {
  TempDir dir;
  std::mt19937 rng(60000);
  std::string text;
  while (text.size() < (20u << 20)) {
    static const char* const words[] = {"fox", "dog", "the", "hound", "in", "a"};
    for (int i = 0; i < 8; ++i) text += std::string(words[rng() % 6]) + " ";
    text += "\r\n";
  }
  dir.write("big.txt", text);
  for (int i = 0; i < 40; ++i) dir.write("t/d" + std::to_string(i % 4) + "/f" + std::to_string(i), text.substr(i * 100, 3000));
  const bool as_nobody = ::geteuid() == 0 && dir.open_to_everyone();
  const std::vector<std::vector<std::string>> runs = {
      {"-l", "fox", "big.txt"}, {"-c", "dog", "big.txt"}, {"-rn", "hound", "t"}, {"-rc", "fox", "t"}};
  for (const std::vector<std::string>& args : runs) {
    RunOptions one = inside(dir.root(), 120);
    one.env = {"LITSEEK_THREADS=1"};
    const RunResult want = run_litseek(args, one);
    ASSERT_EQ(want.status, 0);
    struct Limit {
      const char* name;  // as ulimit sets it
      int resource;
      std::uint64_t value;
    };
    std::vector<Limit> limits = {{"-v 60000", RLIMIT_AS, 60000u << 10}, {"-v 12000", RLIMIT_AS, 12000u << 10}};
    if (as_nobody) limits.push_back({"-u 3", RLIMIT_NPROC, 3});
    for (const Limit& limit : limits) {
      SCOPED_TRACE(args[0] + " " + args[2] + " under ulimit " + limit.name);
      RunOptions o = inside(dir.root(), 120);
      o.unprivileged = limit.resource == RLIMIT_NPROC;
      const RunResult got = run_litseek_limited(args, limit.resource, limit.value, "8", o);
      EXPECT_EQ(got.status, want.status) << got.err;
      EXPECT_EQ(got.signal, 0);
      EXPECT_TRUE(got.out == want.out) << "outputs differ: " << got.out.size() << " and "
                                       << want.out.size() << " bytes";
    }
  }
}

// A walk whose workers listed ahead, read ahead and took their buffers
// while the room under an address-space limit ran out. At every limit from
// one the run without workers barely passes to one where the workers have
// all they ask for, the run that asks for every worker ends by itself and,
// wherever the run without them gives the whole output, gives it too: the
// program's listing of a directory of 20,000 long names, and the search of
// its names, are made again once the workers' memory is given back (they
// failed: the walk passed over the directory in silence, or the run died
// of an uncaught allocation failure).
TEST(WorkerLimitsLong, AWalkThatRunsOutOfRoomGivesTheWholeOutput) {
  TempDir dir;
  for (int i = 0; i < 20000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "t/big/file_with_a_long_name_%06d.txt", i);
    dir.write(name, i % 7 == 0 ? "the fox " + std::to_string(i) + "\r\n" : "dog\r\n");
  }
  for (const char* d : {"a", "b"})
    for (int i = 0; i < 300; ++i)
      dir.write(std::string("t/") + d + "/g" + std::to_string(i), std::string(18 * (1 + i % 50), 'x') + " fox\r\n");
  const std::vector<std::string> args = {"-rc", "fox", "t"};
  RunOptions plain = inside(dir.root(), 120);
  plain.env = {"LITSEEK_THREADS=1"};
  const RunResult whole = run_litseek(args, plain);
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(whole.out, "3458 lines.\r\n");  // 2858 of the 20,000 and the 600 others
  auto run_under = [&](int limit, const char* threads) {
    return run_litseek_limited(args, RLIMIT_AS, std::uint64_t{1024} * limit, threads, inside(dir.root(), 120));
  };
  int whole_without = 0;
  for (int limit = 6000; limit <= 24000; limit += 500) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit));
    const RunResult without = run_under(limit, "1");
    const RunResult with = run_under(limit, "8");
    EXPECT_EQ(with.signal, 0) << with.err;
    EXPECT_FALSE(with.timed_out);
    if (without.status != 0 || without.out != whole.out) continue;  // no room even so
    ++whole_without;
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, whole.out);
  }
  EXPECT_GE(whole_without, 20) << "limits at which the run without workers gave the whole output";
}

// ---- A process short of memory.

// Under every address-space limit from the lowest at which the process
// starts to 8 MiB above it, with and without workers, a search of 3,000
// file arguments and a walk of a directory of 20,000 long names each give
// the output of a run without a limit, or stop as an exhausted heap stops
// the run (its text, status 255, the output so far): never a signal, never
// output lost in silence. (At the bottom of that range the command tail
// found no room and the process died with no room to throw; above it the
// read buffer of every file found none, and each file gave no line; the
// walk passed over the big directory in silence; all with status 0.)
TEST(MemoryLimitsLong, EveryRunGivesItsOutputOrStopsAsAnExhaustedHeap) {
  TempDir dir;
  std::vector<std::string> file_arguments = {"fox"};
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    dir.write(name, i % 1000 == 500 ? "the fox " + std::to_string(i) + "\r\n" : "a dog\r\n");
    file_arguments.push_back(name);
  }
  for (int i = 0; i < 20000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "t/big/file_with_a_long_name_%06d.txt", i);
    dir.write(name, i % 7 == 0 ? "the fox\r\n" : "dog\r\n");
  }
  struct Case {
    std::vector<std::string> args;
    std::string whole;
  };
  const Case cases[] = {
      {file_arguments, "f0500 the fox 500\r\nf1500 the fox 1500\r\nf2500 the fox 2500\r\n"},
      {{"-rc", "fox", "t"}, "2858 lines.\r\n"},
  };
  const std::string stop = "***NEW: Heap overflow\r\nCheap stack dump linked in => no dump.\r\n";
  auto run_under = [&](const Case& c, std::size_t kib, const char* threads) {
    return run_litseek_limited(c.args, RLIMIT_AS, std::uint64_t{1024} * kib, threads, inside(dir.root(), 120));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    RunOptions plain = inside(dir.root(), 120);
    plain.env = {"LITSEEK_THREADS=1"};
    ASSERT_EQ(run_litseek(c.args, plain).out, c.whole);
    // Below the lowest limit the loader cannot map the program: the exec
    // fails, or the kernel ends the process before it runs.
    auto started = [](const RunResult& r) { return r.status != 127 && r.signal != SIGSEGV && r.signal != SIGKILL; };
    std::size_t lowest = 1024;
    while (lowest < (64u << 10) && !started(run_under(c, lowest, "1"))) lowest += 128;
    ASSERT_LT(lowest, 64u << 10) << "the process did not start under any limit";
    int whole_runs = 0;
    for (std::size_t kib = lowest - 128; kib <= lowest + 8192; kib += 64) {
      for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(kib) + " KiB, LITSEEK_THREADS=" + threads);
        const RunResult got = run_under(c, kib, threads);
        if (kib < lowest && !started(got)) continue;
        EXPECT_EQ(got.signal, 0) << got.err;
        EXPECT_FALSE(got.timed_out);
        if (got.status == 255) {
          EXPECT_EQ(got.err, stop);
          EXPECT_EQ(got.out, c.whole.substr(0, got.out.size()));
          continue;
        }
        ++whole_runs;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, c.whole);
      }
    }
    EXPECT_GE(whole_runs, 10);
  }
}

// ---- Binary input.

TEST(FaultsBinaryInput, NulBytesAreOrdinary) {
  TempDir dir;
  // Lines: a NUL x NUL b; 3000 NULs (pieces of 1024, 1024, 952); x NUL.
  const std::string data = "a\0x\0b\r\n"s + std::string(3000, '\0') + "\r\nx\0\r\n"s;
  dir.write("nul", data);
  const RunOptions o = inside(dir.root(), hang_seconds);
  expect_run(run_litseek({"-l", "x", "nul"}, o), "nul(1) a\0x\0b\r\nnul(5) x\0\r\n"s);
  expect_run(run_litseek({"-vl", "x", "nul"}, o),
             "nul(2) " + std::string(1024, '\0') + "\r\nnul(3) " + std::string(1024, '\0') +
                 "\r\nnul(4) " + std::string(952, '\0') + "\r\n");
  expect_run(run_litseek({"-c", "", "nul"}, o), "5 lines.\r\n");
  // 3009 = 7 + 3000 + 2: where the last line begins.
  expect_run(run_litseek({"-o", "x", "nul"}, o), "nul(#2)\r\nnul(#BC1)\r\n");
  RunOptions piped;
  piped.stdin_data = data;
  expect_run(run_litseek({"-o", "x"}, piped), "<stdin>(#2)\r\n<stdin>(#BC1)\r\n");
}

// A line '[', b, ']' for every byte value b: each is read and reported
// unchanged, and each but NUL (no argument can hold one) reaches the
// program inside a pattern and finds its own line.
TEST(FaultsBinaryInput, EveryByteValueInLinesAndPatterns) {
  TempDir dir;
  std::string data, listing;
  for (int b = 0; b < 256; ++b) {
    const std::string line = {'[', static_cast<char>(b), ']'};
    data += line + "\r\n";
    listing += "bytes(" + std::to_string(b + 1) + ") " + line + "\r\n";
  }
  dir.write("bytes", data);
  const RunOptions o = inside(dir.root(), hang_seconds);
  expect_run(run_litseek({"-l", "[", "bytes"}, o), listing);
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const std::string pattern = {'[', static_cast<char>(b), ']'};
    expect_run(run_litseek({"-o", pattern, "bytes"}, o), "bytes(#" + hex(5 * b) + ")\r\n");
  }
}

// One line of 10 MiB comes in 10240 pieces of 1024 bytes; each is matched,
// numbered and placed on its own. A match across the end of a piece is not
// found; the CR LF right behind the last full piece ends it.
TEST(FaultsBinaryInput, OneLineOfTenMebibytes) {
  constexpr std::size_t size = std::size_t{10} << 20;
  std::string line(size, 'a');
  line[1023] = 'x';              // the last byte of piece 1
  line[(5 << 20) + 17] = 'x';    // inside piece 5121
  line[size - 1] = 'x';          // the last byte of the line
  line[3071] = 'y';              // "yz" across the end of piece 3
  line[3072] = 'z';
  line += "\r\n";
  TempDir dir;
  dir.write("long", line);
  const RunOptions o = inside(dir.root(), hang_seconds);
  expect_run(run_litseek({"-lo", "x", "long"}, o),
             "long(1)(#3FF)\r\nlong(5121)(#500011)\r\nlong(10240)(#9FFFFF)\r\n");
  expect_run(run_litseek({"-c", "", "long"}, o), "10240 lines.\r\n");
  expect_run(run_litseek({"-c", "yz", "long"}, o), "0 lines.\r\n");
  expect_run(run_litseek({"-l", "x", "long"}, o),
             "long(1) " + line.substr(0, 1024) + "\r\nlong(5121) " +
                 line.substr(5120 * 1024, 1024) + "\r\nlong(10240) " +
                 line.substr(10239 * 1024, 1024) + "\r\n");
  RunOptions piped = o;
  piped.stdin_data = line;
  expect_run(run_litseek({"-lo", "x"}, piped),
             "<stdin>(1)(#3FF)\r\n<stdin>(5121)(#500011)\r\n<stdin>(10240)(#9FFFFF)\r\n");
}

TEST(FaultsLong, TenMillionEmptyLines) {
  TempDir dir;
  std::string data(20'000'000, '\n');
  for (std::size_t i = 0; i < data.size(); i += 2) data[i] = '\r';
  dir.write("empty", data);
  const RunOptions o = inside(dir.root(), long_hang_seconds);
  expect_run(run_litseek({"-c", "", "empty"}, o), "10000000 lines.\r\n");
  expect_run(run_litseek({"-vc", "x", "empty"}, o), "10000000 lines.\r\n");
  dir.write("empty", data + "end\r\n");
  // 20,000,000 is 1312D00 in hexadecimal.
  expect_run(run_litseek({"-lo", "end", "empty"}, o), "empty(10000001)(#1312D00)\r\n");
}

// A hole of 4 GiB + 0x1234 bytes of NULs (4194308 full pieces and one of
// 564 bytes, ended by CR LF), then the line "find me here": its line
// number and its offset lie past what 32 bits hold.
TEST(FaultsLong, SparseFilePastFourGibibytes) {
  TempDir dir;
  const std::string path = dir.path("sparse");
  constexpr std::uint64_t hole = (std::uint64_t{1} << 32) + 0x1234;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(hole)), 0);
  const std::string tail = "\r\nfind me here\r\n";
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(hole)),
            static_cast<ssize_t>(tail.size()));
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system has no sparse files";
  const RunOptions o = inside(dir.root(), long_hang_seconds);
  // "me" begins 7 bytes behind the hole: 0x100001234 + 7.
  expect_run(run_litseek({"-lo", "me", "sparse"}, o), "sparse(4194310)(#10000123B)\r\n");
  expect_run(run_litseek({"-c", "", "sparse"}, o), "4194310 lines.\r\n");
}

// ---- Entries that cannot be opened or read.

// Found but not opened: skipped without a message, counted as found (no
// "No files found."), the files around them searched. Root opens a mode-000
// file, so root runs these as nobody.
TEST(FaultsUnopenable, FoundButNotOpenedIsSkippedSilently) {
  TempDir dir;
  LITSEEK_OPEN_TO_NOBODY_OR_SKIP(dir);
  dir.write("good", "x\r\n");
  dir.mkdir("onlydir");
  dir.write("locked", "x\r\n");
  ::chmod(dir.path("locked").c_str(), 0);
  // A wildcard that finds just a directory, and a file nobody may read.
  const std::vector<std::string> names = {"only*", "locked"};
  RunOptions o = inside(dir.root(), hang_seconds);
  o.unprivileged = true;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    expect_run(run_litseek({"-c", "x", name}, o), "0 lines.\r\n");
    expect_run(run_litseek({"x", "good", name, "good"}, o), "good x\r\ngood x\r\n");
  }
}

// A link named as an argument is followed when opened. A dangling link and
// a link loop are entries all the same: looked up as named they are found,
// the open fails, and they count as found like any file that cannot be
// opened.
TEST(FaultsUnopenable, NamedLinkThatCannotBeFollowedCountsAsFound) {
  TempDir dir;
  dir.write("good", "x\r\n");
  make_link("nowhere", dir.path("dangling"));
  make_link("loop", dir.path("loop"));
  const RunOptions o = inside(dir.root(), hang_seconds);
  for (const char* name : {"dangling", "loop"}) {
    SCOPED_TRACE(name);
    expect_run(run_litseek({"-c", "x", name}, o), "0 lines.\r\n");
    expect_run(run_litseek({"x", "good", name, "good"}, o), "good x\r\ngood x\r\n");
  }
}

// Root reads every directory, so root runs these as nobody.
TEST(FaultsUnopenable, DirectoryThatCannotBeRead) {
  TempDir dir;
  LITSEEK_OPEN_TO_NOBODY_OR_SKIP(dir);
  dir.write("t/a.txt", "x\r\n");
  dir.write("t/locked/in.txt", "x\r\n");
  dir.write("t/z.txt", "x\r\n");
  ASSERT_EQ(::chmod(dir.path("t/locked").c_str(), 0), 0);
  RunOptions o = inside(dir.root(), hang_seconds);
  o.unprivileged = true;
  // Met in the walk: handed on (it cannot be opened), nothing found in it.
  expect_run(run_litseek({"-r", "x", "t"}, o), "t/a.txt x\r\nt/z.txt x\r\n");
  // Named: its search finds nothing, and nothing else was named.
  expect_run(run_litseek({"x", "t/locked"}, o), "", "No files found.\r\n");
}

// The walk reads a directory whole at its first search. An entry removed
// before its turn comes (here while the program is held on a full output
// pipe, searching the first file) is passed over without a message, and the
// walk goes on with the next. With the workers that read the files of a
// listing ahead, a file may have been read before it was removed: it is
// then reported as it was.
TEST(FaultsUnopenable, EntryRemovedDuringTheWalk) {
  for (bool threads : {false, true}) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(directory ? "a directory" : "a file");
      SCOPED_TRACE(threads ? "with workers" : "LITSEEK_THREADS=1");
      TempDir dir;
      std::string many, expected;
      // 20,000 report lines of 7 bytes: far more than the pipe holds.
      for (int i = 0; i < 20000; ++i) {
        many += "x\r\n";
        expected += "t/a x\r\n";
      }
      dir.write("t/a", many);
      dir.write(directory ? "t/b/inside" : "t/b", "x\r\n");
      dir.write("t/c", "x\r\n");
      Pipe in, out, err;
      in.close_write();
      std::vector<std::string> env;
      if (!threads) env.emplace_back("LITSEEK_THREADS=1");
      const pid_t pid = spawn_litseek({"-r", "x", "t"}, in, out, err, dir.root(),
                                      PipeSignal::left_default, env);
      const bool held = wait_until_held_on_output(pid, out.read);
      std::filesystem::remove_all(dir.path("t/b"));
      const std::string got = read_all(out.read);
      RunResult r = wait_for(pid);
      r.out = got;
      r.err = read_all(err.read);
      EXPECT_TRUE(held);
      if (threads && !directory && r.out == expected + "t/b x\r\nt/c x\r\n") continue;
      expect_run(r, expected + "t/c x\r\n");
    }
  }
}

// ---- Trees with entries that a walk must leave out.

// Links to directories (a loop among them), a link to nothing, a link loop,
// FIFOs (one with a writer that never closes), a socket, a device node and
// links to devices. In a tree of nothing else every search gives "No files
// found.": none was handed on, so none blocked the walk or was read.
TEST(FaultsTree, WalkLeavesOutWhatCannotBeSearched) {
  TempDir dir;
  dir.write("elsewhere/e.txt", "x\r\n");
  dir.mkdir("t");
  make_link(".", dir.path("t/loop"));
  make_link("..", dir.path("t/up"));
  make_link("self", dir.path("t/self"));
  make_link("nowhere", dir.path("t/dangling"));
  make_link("../elsewhere", dir.path("t/dirlink"));
  make_link("/dev/zero", dir.path("t/zero"));
  make_link("/dev/null", dir.path("t/null"));
  make_fifo(dir.path("t/fifo"));
  make_fifo(dir.path("t/held"));
  // Reader and writer at once: the FIFO has a writer for the whole test, so
  // a read from it would wait for ever.
  const int held = ::open(dir.path("t/held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  BoundSocket socket(dir.path("t/sock"));
  // The numbers of /dev/zero; making a device node takes privilege.
  const bool device = ::mknod(dir.path("t/chr").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  if (!device) std::printf("[   NOTE   ] no device node made: %s\n", std::strerror(errno));
  const RunOptions o = inside(dir.root(), hang_seconds);
  const std::string none = "No files found.\r\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-r", "x", "t"}, {"x", "t"}, {"-r", "x", "t/*"}, {"x", "t/*"}, {"-r", "x", "t/*.*"}}) {
    SCOPED_TRACE(args[args.size() - 1] + (args.size() == 3 ? " with -r" : ""));
    expect_run(run_litseek(args, o), "", none);
  }
  expect_run(run_litseek({"-rc", "x", "t"}, o), "0 lines.\r\n", none);
  // Among files that can be searched the walk goes on past them all; a link
  // to a file is searched as the file.
  dir.write("t/a.txt", "x\r\n");
  make_link("a.txt", dir.path("t/flink"));
  dir.write("t/sub/b.txt", "x\r\n");
  make_link("..", dir.path("t/sub/back"));
  expect_run(run_litseek({"-r", "x", "t"}, o), "t/a.txt x\r\nt/flink x\r\nt/sub/b.txt x\r\n");
  ::close(held);
}

// The same kinds of entry named as arguments are opened as asked.
TEST(FaultsTree, NamedEntriesAreOpenedAsAsked) {
  TempDir dir;
  dir.write("t/a.txt", "x\r\n");
  dir.write("t/sub/b.txt", "x\r\n");
  dir.write("elsewhere/e.txt", "x\r\n");
  make_link(".", dir.path("t/loop"));
  make_link("../elsewhere", dir.path("t/dirlink"));
  make_link("/dev/zero", dir.path("t/zero"));
  make_link("/dev/null", dir.path("t/null"));
  make_fifo(dir.path("t/fifo"));
  const bool device = ::mknod(dir.path("t/chr").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  const RunOptions o = inside(dir.path("t"), hang_seconds);
  // A FIFO without a writer, and the null device: found, and empty.
  for (const char* name : {"fifo", "null", "/dev/null"}) {
    SCOPED_TRACE(name);
    expect_run(run_litseek({"-c", "", name}, o), "0 lines.\r\n");
  }
  // The zero device is one endless line of NULs: it is read, and the
  // names-only option ends its scan at the first piece.
  std::vector<std::string> zeros = {"zero", "/dev/zero"};
  if (device) zeros.push_back("chr");
  for (const std::string& name : zeros) {
    SCOPED_TRACE(name);
    expect_run(run_litseek({"-n", "", name}, o), name + "\r\n");
  }
  // A link to a directory is followed and searched; under -r the links met
  // inside are left out, so the loop through "loop" ends.
  expect_run(run_litseek({"x", "dirlink"}, o), "dirlink/e.txt x\r\n");
  expect_run(run_litseek({"-r", "x", "loop"}, o), "loop/a.txt x\r\nloop/sub/b.txt x\r\n");
}

// A FIFO named with a live writer is read as the lines arrive, to the
// writer's close: the program waits for more and does not take an empty
// moment for the end.
TEST(FaultsTree, NamedFifoWithAWriterIsReadToItsEnd) {
  TempDir dir;
  HeldFifo fifo(dir.path("fifo"));
  fifo.put("x one\r\n");
  Pipe in, out, err;
  in.close_write();
  // Unbuffered output, so the first report line comes out at once.
  const pid_t pid = spawn_litseek({"-u", "x", "fifo"}, in, out, err, dir.root());
  std::string got = read_until(out.read, "fifo x one\r\n");
  EXPECT_EQ(got, "fifo x one\r\n");
  fifo.drop_reader();
  fifo.put("no\r\nx two\r\n");
  fifo.close_writer();
  got += read_all(out.read);
  RunResult r = wait_for(pid);
  r.out = got;
  r.err = read_all(err.read);
  expect_run(r, "fifo x one\r\nfifo x two\r\n");
}

// ---- Names.

// Blanks, commas, quotes, TABs, bytes >= 128, a leading '-', DOS's path
// separators: each name reaches the program as the shell passed it and
// begins its report line exactly; a walk hands each on whole.
TEST(FaultsNames, EachNameArrivesAsPassedAndIsReportedExactly) {
  const std::vector<std::string> names = {
      "two words", " lead", "a,b",    ",",     "a,,b",       "quo\"te", "\"",
      "\"\"",      "it's",  "tab\tin", "\t",   "caf\xc3\xa9", "\xe9\xff\x80",
      "-dash",     "-",     "-r",     "--",    "semi;colon", "x=y+z",   "[br]",
      "cr\rlf\n"};
  TempDir dir;
  for (const std::string& name : names) dir.write(name, "hit\r\n");
  const RunOptions o = inside(dir.root(), hang_seconds);
  std::vector<std::string> all_args = {"hit"};
  std::string all;
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    expect_run(run_litseek({"hit", name}, o), name + " hit\r\n");
    all_args.push_back(name);
    all += name + " hit\r\n";
  }
  expect_run(run_litseek(all_args, o), all);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string walked;
  for (const std::string& name : sorted) walked += "./" + name + " hit\r\n";
  expect_run(run_litseek({"hit", "."}, o), walked);
}

// 100,000 names of 6 bytes, in shuffled order, from inside their directory:
// the list fits the host's ARG_MAX; every file is searched once, in
// argument order.
TEST(FaultsLong, HundredThousandFileArguments) {
  constexpr int count = 100000;
  TempDir dir;
  std::vector<std::string> names;
  names.reserve(count);
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    names.emplace_back(name);
    write_file(dir.path(name), "hit\r\n");
  }
  std::mt19937 random(7);
  std::shuffle(names.begin(), names.end(), random);
  std::vector<std::string> args = {"hit"};
  std::string expected;
  for (const std::string& name : names) {
    args.push_back(name);
    expected += name + " hit\r\n";
  }
  const RunOptions o = inside(dir.root(), long_hang_seconds);
  expect_run(run_litseek(args, o), expected);
  args.insert(args.begin(), "-c");
  expect_run(run_litseek(args, o), "100000 lines.\r\n");
}

}  // namespace
}  // namespace litseek::test
