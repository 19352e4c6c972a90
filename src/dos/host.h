#pragma once
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace litseek {

// The host side of the DOS call gate: every system call the program makes
// goes through one of these pointers (files, directories, descriptors, the
// clock, the processors, the workers' threads and buffers), but for the
// signal masks and handlers of the Ctrl-Break hook and of the workers'
// start, which are set directly. The table starts as the POSIX one;
// a test swaps single entries to script what the real host cannot be made to
// do, and host_use_posix() puts every entry back. Each entry follows the
// POSIX convention of the call it stands for: -1 and errno on failure,
// never EINTR (a call a signal cuts short is made again).
struct HostCalls {
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  // Reads at offset without moving the file offset; called from the
  // workers too, so a test's stand-in must be thread-safe.
  ssize_t (*pread)(int fd, void* buf, std::size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  // Opens path for reading without ever blocking (a FIFO without a writer
  // opens at once); the descriptor is left non-blocking (which reads of a
  // regular file ignore) until set_blocking.
  int (*open_read)(const char* path);
  // The same, but a symbolic link at path is not followed: the open fails
  // (ELOOP) instead.
  int (*open_read_nofollow)(const char* path);
  int (*set_blocking)(int fd);
  int (*close)(int fd);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);    // follows links
  int (*lstat)(const char* path, struct stat* st);   // does not
  int (*isatty)(int fd);
  // 1 when this process may write the file that st describes, else 0;
  // from the mode bits and the process's identity (no system call).
  int (*writable)(const char* path, const struct stat* st);
  // All names of a directory, "." and ".." included, in no order; with
  // each, in kinds, the kind the listing tells (DT_REG, DT_DIR, ...; DT_UNKNOWN
  // where it tells none). A stand-in may leave kinds empty: every kind is
  // then unknown.
  int (*read_dir)(const char* path, std::vector<std::string>* names,
                  std::vector<unsigned char>* kinds);
  // A new descriptor for the file fd is open on: the lowest free number
  // that is lowest or more (close-on-exec, as every open here is).
  int (*duplicate)(int fd, int lowest);
  // From a worker thread: gives the calling thread a descriptor table of its
  // own, with nothing of the program's open in it, so what it opens never
  // takes a number the program's opens would get. In a ThreadSanitizer
  // build the numbers below lowest are held (by /dev/null), so that each
  // thread's numbers are its alone: the tool keys descriptors by number and
  // would take two threads' descriptor 3 for one (elsewhere holding them
  // would cost a system call each, 777 for the pool's start). 0, or -1
  // where the host refuses a table of its own.
  int (*own_descriptor_table)(int lowest);
  // From a worker thread with a table of its own: a descriptor in it for
  // the file the program's descriptor fd is open on (fd must stay open
  // meanwhile). -1 where the host cannot hand one over.
  int (*import_descriptor)(int fd);
  // Creates (or empties) a file for writing; the descriptor is the
  // program's own, never a DOS handle's concern.
  int (*create_file)(const char* path);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout_ms);
  std::uint64_t (*clock_ns)();  // monotonic
  // The processors the process may run on (its affinity); 0 when unknown.
  unsigned (*processors)();
  // Starts a joinable thread running run(arg) with a stack of stack_bytes;
  // 0 and *id set, or -1 where the host refuses (errno).
  int (*start_thread)(void (*run)(void*), void* arg, std::size_t stack_bytes, std::uintptr_t* id);
  void (*join_thread)(std::uintptr_t id);
  // Memory for the workers' buffers: aligned to alignment (a power of two),
  // nullptr when none can be had; given back with release.
  void* (*allocate)(std::size_t alignment, std::size_t bytes);
  void (*release)(void* p);
  // Maps length bytes of the file fd from offset (a multiple of the page
  // size) for reading; nullptr where the host will not. A page the file no
  // longer has when it is touched (the file was cut short meanwhile) does
  // not fault: it and every page after it in the stretch read as fill bytes.
  // From any thread: the fault comes on the thread that touched the page,
  // which must not block SIGBUS.
  const unsigned char* (*map_read)(int fd, off_t offset, std::size_t length, unsigned char fill);
  // Gives back a stretch map_read gave: 1 when pages of it were found gone
  // and read as fill bytes, else 0.
  int (*unmap)(const unsigned char* p, std::size_t length);
  int (*dos_version)();   // major version
  char (*switch_char)();  // the DOS switch character
  char** (*environment)();
  void (*exit)(int status);  // does not return
};

extern HostCalls host;

// Whether this is a ThreadSanitizer build, which keys descriptors by
// number: the workers' own tables then hold the numbers below their bases,
// and the program waits for them to have done so.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool host_under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool host_under_thread_sanitizer = true;
#else
inline constexpr bool host_under_thread_sanitizer = false;
#endif
#else
inline constexpr bool host_under_thread_sanitizer = false;
#endif

// Puts every entry of the table back to the POSIX one.
void host_use_posix();
// The POSIX table itself (for a test's stand-in that calls on to it).
const HostCalls& posix_host_calls();

// Whether the entries that open, describe, read and close files are the
// POSIX ones: a test's stand-ins are called from the program's own thread
// only, so work for other threads is left undone while one is in place.
bool host_files_are_posix();

// Before anything else at start: a standard descriptor (0, 1, 2) that the
// process was started without is opened on /dev/null, so no file opened
// later can take its number; SIGPIPE gets its default action back.
void host_prepare_process();

}  // namespace litseek
