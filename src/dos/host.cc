// The host table: the POSIX calls behind every DOS service, one pointer
// each, so a test can swap a single entry; and the process preparation that
// start-up makes before anything else.
#include "dos/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern char** environ;

namespace litseek {

namespace {

// A call that a signal cut short is made again: no entry of the table
// fails with EINTR, so no service needs to look for it.
template <class Call>
auto uninterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

ssize_t posix_read(int fd, void* buf, std::size_t n) {
  return uninterrupted([&] { return ::read(fd, buf, n); });
}
ssize_t posix_pread(int fd, void* buf, std::size_t n, off_t offset) {
  return uninterrupted([&] { return ::pread(fd, buf, n, offset); });
}
ssize_t posix_write(int fd, const void* buf, std::size_t n) {
  return uninterrupted([&] { return ::write(fd, buf, n); });
}

int open_for_reading(const char* path, int extra_flags) {
  const int fd =
      uninterrupted([&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags); });
  return fd < 0 ? -1 : fd;
}

int posix_open_read(const char* path) { return open_for_reading(path, 0); }
int posix_open_read_nofollow(const char* path) { return open_for_reading(path, O_NOFOLLOW); }

// Back to blocking reads; F_SETFL touches only the status flags, and
// O_NONBLOCK was the one set by posix_open_read.
int posix_set_blocking(int fd) { return ::fcntl(fd, F_SETFL, 0); }

int posix_close(int fd) { return ::close(fd); }
off_t posix_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int posix_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int posix_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int posix_lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int posix_isatty(int fd) { return ::isatty(fd); }

// access(2) would answer the same for the mode bits, at the price of a
// second path lookup for every entry of a walk. The super-user may write
// every file.
int posix_writable(const char*, const struct stat* st) {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  static const std::vector<gid_t> groups = [] {
    std::vector<gid_t> g(static_cast<std::size_t>(::getgroups(0, nullptr) > 0 ? ::getgroups(0, nullptr) : 0));
    if (!g.empty()) g.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(g.size()), g.data())));
    return g;
  }();
  if (user == 0) return 1;
  if (st->st_uid == user) return (st->st_mode & S_IWUSR) ? 1 : 0;
  bool member = st->st_gid == group;
  for (gid_t g : groups) member = member || g == st->st_gid;
  if (member) return (st->st_mode & S_IWGRP) ? 1 : 0;
  return (st->st_mode & S_IWOTH) ? 1 : 0;
}

// The directory's entries straight from getdents64: opendir would ask for
// the directory's status as well, one more call per directory of a walk.
int posix_read_dir(const char* path, std::vector<std::string>* names,
                   std::vector<unsigned char>* kinds) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const long got = uninterrupted([&] { return ::syscall(SYS_getdents64, fd, buffer, sizeof buffer); });
    if (got <= 0) {
      int error = got < 0 ? errno : 0;
      ::close(fd);
      errno = error;
      return got < 0 ? -1 : 0;
    }
    try {
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        const char* record = buffer + at;
        unsigned short length;
        std::memcpy(&length, record + 16, sizeof length);
        names->emplace_back(record + 19);
        kinds->push_back(static_cast<unsigned char>(record[18]));
        at += length;
      }
    } catch (const std::bad_alloc&) {
      // No room for the names: a failure like any other, the directory
      // closed (a worker's call would otherwise end the process).
      ::close(fd);
      errno = ENOMEM;
      return -1;
    }
  }
}

int posix_duplicate(int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }

int posix_own_descriptor_table(int lowest) {
  if (::unshare(CLONE_FILES) != 0) return -1;
  // The copy of the program's table that unshare leaves: every descriptor
  // in it would keep its file open (a pipe's end, say) after the program
  // closes its own.
  if (::close_range(0, ~0U, 0) != 0) return -1;
  if (host_under_thread_sanitizer) {
    // One worker at a time: the sanitizer keeps one record of each
    // descriptor number for the whole process, so the workers that start
    // together, each opening its own 0 and copying it, looked to it like a
    // race on one descriptor.
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> hold(one_at_a_time);
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held == 0) {
      for (int fd = 1; fd < lowest; ++fd)
        if (::dup2(held, fd) < 0) break;  // a low limit: the numbers are shared, no harm
    }
  }
  return 0;
}

// pidfd_getfd hands over the very open file (one system call); where the
// kernel or a sandbox refuses it, /proc/self/fd/N opens the same file anew
// (/proc/self is the thread group's, whose table is the program's).
int posix_import_descriptor(int fd) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  static thread_local int self = -2;
  if (self == -2) {
    self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self >= 0) ::fcntl(self, F_SETFD, FD_CLOEXEC);
  }
  if (self >= 0) {
    const int got = static_cast<int>(::syscall(SYS_pidfd_getfd, self, fd, 0));
    if (got >= 0) return got;
  }
#endif
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open_for_reading(path, 0);
}

int posix_create_file(const char* path) {
  return uninterrupted([&] { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644); });
}

int posix_poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  return uninterrupted([&] { return ::poll(fds, n, timeout_ms); });
}

std::uint64_t posix_clock_ns() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

unsigned posix_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

struct ThreadStart {
  void (*run)(void*);
  void* arg;
};

void* thread_body(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  std::free(start);
  s.run(s.arg);
  return nullptr;
}

int posix_start_thread(void (*run)(void*), void* arg, std::size_t stack_bytes, std::uintptr_t* id) {
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  *start = ThreadStart{run, arg};
  pthread_attr_t attr;
  int error = ::pthread_attr_init(&attr);
  if (error == 0) {
    ::pthread_attr_setstacksize(&attr, stack_bytes);  // a size it refuses leaves the default
    pthread_t thread;
    error = ::pthread_create(&thread, &attr, thread_body, start);
    ::pthread_attr_destroy(&attr);
    if (error == 0) {
      *id = static_cast<std::uintptr_t>(thread);
      return 0;
    }
  }
  std::free(start);
  errno = error;
  return -1;
}

void posix_join_thread(std::uintptr_t id) { ::pthread_join(static_cast<pthread_t>(id), nullptr); }

void* posix_allocate(std::size_t alignment, std::size_t bytes) {
  bytes = (bytes + alignment - 1) / alignment * alignment;  // aligned_alloc wants a multiple
  return std::aligned_alloc(alignment, bytes);
}
void posix_release(void* p) { std::free(p); }

// The stretches mapped now, for the bus-error handler: a file cut short
// under its mapping faults on the pages it lost, on the thread that touched
// the page. Any thread maps (the program, and the workers that read the
// ring's blocks), so each entry's place and length are one word, written
// and read whole: the handler never meets a half-written entry. The entry
// a fault lies in is that of the stretch the faulting thread reads now,
// which no other thread gives back meanwhile (a worker hands a block on
// only once it is done with it), so it stays as it is while the handler
// uses it.
struct MappedStretch {
  // The first page's number << span_page_bits | the length in pages; 0:
  // free; taken: claimed by a thread that is mapping.
  std::atomic<std::uint64_t> span{0};
  unsigned char fill = 0;
  std::atomic<bool> gone{false};  // pages were found gone and filled
};
constexpr unsigned span_page_bits = 20;
constexpr std::uint64_t taken = ~std::uint64_t{0};
// The ring's blocks in flight and the program's window, with room to spare.
MappedStretch mapped[32];
std::size_t page_bytes = 4096;  // the host's, read before the handler is set
struct sigaction bus_before;  // the action the handler took over
std::once_flag bus_handler_once;
bool bus_handler_set = false;

std::uint64_t span_of(const unsigned char* base, std::size_t length) {
  const auto page = reinterpret_cast<std::uintptr_t>(base) / page_bytes;
  return static_cast<std::uint64_t>(page) << span_page_bits | length / page_bytes;
}

// A fault inside a stretch: from its page to the stretch's end, fresh
// pages of fill bytes in place of the file's, and the touch is made again.
// Any other: the action before this handler, and the fault comes again.
void on_bus_error(int, siginfo_t* info, void*) {
  const std::size_t page = page_bytes;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (MappedStretch& m : mapped) {
    const std::uint64_t span = m.span.load(std::memory_order_acquire);
    if (span == 0 || span == taken) continue;
    const std::uintptr_t base = static_cast<std::uintptr_t>(span >> span_page_bits) * page;
    const std::size_t length = static_cast<std::size_t>(span & ((1u << span_page_bits) - 1)) * page;
    if (at < base || at >= base + length) continue;
    const std::uintptr_t from = at / page * page;
    const std::size_t rest = base + length - from;
    void* const fresh = reinterpret_cast<void*>(from);
    if (::mmap(fresh, rest, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED)
      break;
    std::memset(fresh, m.fill, rest);
    m.gone.store(true, std::memory_order_relaxed);
    return;
  }
  ::sigaction(SIGBUS, &bus_before, nullptr);
}

void set_bus_handler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) page_bytes = static_cast<std::size_t>(page);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_bus_error;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  bus_handler_set = ::sigaction(SIGBUS, &sa, &bus_before) == 0;
}

const unsigned char* posix_map_read(int fd, off_t offset, std::size_t length, unsigned char fill) {
  std::call_once(bus_handler_once, set_bus_handler);
  if (!bus_handler_set || length == 0 || length / page_bytes >= (1u << span_page_bits)) return nullptr;
  MappedStretch* slot = nullptr;
  for (MappedStretch& m : mapped) {
    std::uint64_t free_span = 0;
    if (m.span.compare_exchange_strong(free_span, taken, std::memory_order_acquire)) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) return nullptr;
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, offset);
  if (p == MAP_FAILED) {
    slot->span.store(0, std::memory_order_release);
    return nullptr;
  }
  const auto* base = static_cast<const unsigned char*>(p);
  slot->fill = fill;
  slot->gone.store(false, std::memory_order_relaxed);
  slot->span.store(span_of(base, length), std::memory_order_release);
  return base;
}

int posix_unmap(const unsigned char* p, std::size_t length) {
  int gone = 0;
  const std::uint64_t span = span_of(p, length);
  for (MappedStretch& m : mapped) {
    if (m.span.load(std::memory_order_relaxed) != span) continue;
    gone = m.gone.load(std::memory_order_relaxed) ? 1 : 0;
    m.span.store(0, std::memory_order_release);
    break;
  }
  ::munmap(const_cast<unsigned char*>(p), length);
  return gone;
}

int posix_dos_version() { return 5; }
char posix_switch_char() { return '-'; }
char** posix_environment() { return environ; }
[[noreturn]] void posix_exit(int status) { ::_exit(status); }

constexpr HostCalls posix_calls = {
    posix_read,     posix_pread,       posix_write,       posix_open_read,   posix_open_read_nofollow,
    posix_set_blocking, posix_close,   posix_lseek,       posix_fstat,
    posix_stat,     posix_lstat,       posix_isatty,      posix_writable,
    posix_read_dir, posix_duplicate,   posix_own_descriptor_table,
    posix_import_descriptor, posix_create_file, posix_poll, posix_clock_ns, posix_processors,
    posix_start_thread, posix_join_thread, posix_allocate, posix_release,
    posix_map_read, posix_unmap,
    posix_dos_version, posix_switch_char, posix_environment,
    posix_exit,
};

}  // namespace

HostCalls host = posix_calls;

void host_use_posix() { host = posix_calls; }

const HostCalls& posix_host_calls() { return posix_calls; }

bool host_files_are_posix() {
  return host.read == posix_calls.read && host.open_read == posix_calls.open_read &&
         host.open_read_nofollow == posix_calls.open_read_nofollow &&
         host.close == posix_calls.close && host.fstat == posix_calls.fstat &&
         host.stat == posix_calls.stat && host.duplicate == posix_calls.duplicate &&
         host.own_descriptor_table == posix_calls.own_descriptor_table &&
         host.import_descriptor == posix_calls.import_descriptor;
}

void host_prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

}  // namespace litseek
