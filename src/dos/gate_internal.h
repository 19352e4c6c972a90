#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// What the files of the DOS machine share among themselves; nothing above
// src/dos/ includes this.

namespace litseek {

// A read buffer from malloc or aligned_alloc, given back with free.
struct BufferFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
using ReadBuffer = std::unique_ptr<unsigned char, BufferFree>;

// Waits until fd, which a parent may have left non-blocking, has bytes
// (events POLLIN) or room for more (POLLOUT).
void wait_for(int fd, short events);

// Puts the host offset of every handle the program was given (standard
// input) back to its DOS position: the commands that share it go on from
// there. The process end calls it.
void restore_host_offsets();

// Write-behind (dos_write.cc). flush_collected_writes sends every collected
// byte to the host now; collected_writes_tick does so once they have waited
// 100 ms (cheap: a call that mostly copies memory, which looks at the clock
// only now and then); close_collected_writes before a handle is closed;
// flush_collected_writes_on_break from the Ctrl-Break hook (async-signal-
// safe).
void flush_collected_writes();
void collected_writes_tick(bool cheap);
void close_collected_writes(std::uint16_t handle);
void flush_collected_writes_on_break();
void reset_write_state();
// Whether writes to handle go through at once: a terminal or another
// character device, or a handle the host cannot describe (dos_handles.cc).
bool handle_writes_through(std::uint16_t handle);

// Read-ahead by worker threads (prefetch.cc): prefetch_start has the
// workers read [from, to) of fd in blocks, ahead of the program (false: no
// workers to be had, or the ring is another handle's); prefetch_next waits
// for the next block in order (length 0: the stretch is done), which stays
// valid until prefetch_release lets the ring go on past it; prefetch_stop
// ends the stretch and returns once no worker reads fd any more.
struct PrefetchBlock {
  const unsigned char* data = nullptr;
  std::uint64_t at = 0;  // offset of data[0] in the file
  ssize_t length = 0;    // bytes read; short where the file was cut; -1 error
  int error = 0;
  BlockTally tally;      // the tally function's, when one was set
  const TalliedLine* list = nullptr;  // its list, valid as data is
};
// tally: the function each block read goes through (nullptr: none), with
// search.
bool prefetch_start(int fd, std::uint64_t from, std::uint64_t to, BlockTallyFn tally,
                    const void* search);
PrefetchBlock prefetch_next(int fd);
void prefetch_release(int fd);
void prefetch_stop(int fd);
unsigned prefetch_workers();  // 0 on one processor or with LITSEEK_THREADS=1
// Starts n detached worker threads running work(0) .. work(n - 1), each
// with every signal blocked: breaks, pipes and the rest stay the program's
// own thread's.
void start_workers(unsigned n, void (*work)(unsigned index));
// The worker threads for the files ahead of a walk (asked once): of the
// threads the processors allow (8 at most, the program's own among them),
// all but the three kept for the ring of a large file, or one on three to
// five processors, and none that the ring took first; 0 on one or two.
unsigned ahead_worker_threads();

// Read-ahead of whole files by worker threads (files_ahead.cc), for the
// files a walk is about to open: the directory search asks for the regular
// files of a listing ahead of the entry it hands on, and for the names the
// program says it will look at next (dos_expect_name). Each request belongs
// to a stream (one per directory search, one for the named files).
//
// A worker opens a requested regular file (a link at a listing's name is
// not followed; a named file's is), describes it and reads it whole when it
// holds less than ahead_largest bytes, in a descriptor table of its own: the
// program's descriptor numbers are never touched. What it hands back is the
// file's status and every byte the program's own reads would have read had
// it read the file at that moment; anything else (a failed open, a larger
// file, a FIFO or device by that name, a file still growing) comes back as
// nothing, and the program does the work itself as it would without
// workers.
struct AheadFile {
  struct stat st;  // of the descriptor the bytes were read from
  bool read;       // a regular file, read whole: bytes[0, length)
  const unsigned char* bytes;
  std::size_t length;
};
inline constexpr std::size_t ahead_largest = 32 * 1024;

// A result held by the program: valid, and its bytes kept, until the hold
// is let go (or moved on).
class AheadHold {
 public:
  AheadHold() = default;
  explicit AheadHold(int slot) : slot_(slot) {}
  AheadHold(AheadHold&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  AheadHold& operator=(AheadHold&& other) noexcept {
    if (this != &other) {
      reset();
      slot_ = other.slot_;
      other.slot_ = -1;
    }
    return *this;
  }
  ~AheadHold() { reset(); }
  explicit operator bool() const { return slot_ >= 0; }
  const AheadFile* operator->() const;
  void reset();

 private:
  int slot_ = -1;
};

// Whether there are workers for it (and the host is the real one): false
// on one or two processors, with LITSEEK_THREADS=1, where a worker could
// not get a descriptor table of its own, or while files_ahead_enabled is
// false (tests of the program's own reads).
bool ahead_available();
extern bool files_ahead_enabled;
// Waits until no request is queued or being worked on (tests).
void ahead_settle();
// A new stream's number; streams are never reused.
std::uint64_t ahead_new_stream();
// Asks for path in stream (follow: a link there is followed); false when
// no more requests can be taken now. Workers are woken by ahead_wake.
bool ahead_request(std::uint64_t stream, std::string_view path, bool follow);
void ahead_wake();
// The requests of stream not yet taken.
std::size_t ahead_outstanding(std::uint64_t stream);
// The result for path, a request of stream: waits while a worker is at it;
// empty when it came to nothing, no worker has begun it (the request is
// withdrawn: the caller does the work), or there is no such request. The
// stream's requests in front of it are dropped.
AheadHold ahead_take(std::uint64_t stream, std::string_view path);
// Drops every request of the stream (its search has ended).
void ahead_drop_stream(std::uint64_t stream);
// A handle number for a file read ahead: the number an open would get now,
// held by a descriptor of a placeholder (no read ever reaches it). -1 and
// errno on failure.
int ahead_handle_number();
void reset_ahead_state();

// The entry the directory services came by last (found_entry.cc), for the
// call that follows for that very name: the find first of a name get
// attributes has just looked at (a file argument), the open of an entry a
// find has just found (a walk opens each file right after finding it), so
// that neither asks the host again. There is one such record at a time.
enum class FoundKind : std::uint8_t {
  none,          // nothing: the open asks the host about the name
  looked_at,     // by get attributes (st, attributes, fd or ahead when it
                 // had them), for a find first of the name
  directory,     // a directory: it does not open (5); the host is not asked
  read_ahead,    // a regular file a worker has read whole (ahead): the open
                 // makes a handle over its bytes
  opened,        // opened by the search already (fd, described by st): the
                 // open takes that descriptor
  own_file,      // a regular file of its own, not a link (st): it opens only
                 // as that, never through a link put in its place since
  named_file,    // a regular file by its exact name, a link there followed
                 // (st): opened by the name
  through_link,  // a regular file a link leads to: opened by the name, and
                 // described again, for the link may lead elsewhere now
};

// One entry at a host path, with what the search came by for it on the
// way. A descriptor it holds is closed, and a worker's read let go, when
// the record ends, unless taken out of it first.
struct FoundEntry {
  FoundKind kind = FoundKind::none;
  std::string path;             // the host path
  struct stat st {};            // its status when found
  std::uint8_t attributes = 0;  // looked_at: what get attributes gave
  int fd = -1;                  // opened (or looked_at): a descriptor on it
  AheadHold ahead;              // read_ahead (or looked_at): the worker's read

  FoundEntry() = default;
  FoundEntry(FoundKind k, std::string p, const struct stat& s)
      : kind(k), path(std::move(p)), st(s) {}
  FoundEntry(FoundEntry&& other) noexcept;
  FoundEntry& operator=(FoundEntry&& other) noexcept;
  ~FoundEntry();
  // The descriptor, now the caller's to close.
  int release_fd();
};

// Notes entry in place of the record before, which is dropped.
void note_found_entry(FoundEntry&& entry);
// The record, if it is for path: taken out, so that nothing is noted any
// more. A record for another name is dropped (its descriptor closed first,
// so that an open that follows gets the number it would), and nothing is
// given (kind none).
FoundEntry take_found_entry(std::string_view path);
// Drops the record; every other call of the directory services does so
// first, and an open of a name the host cannot be asked about.
void drop_found_entry();

}  // namespace litseek
