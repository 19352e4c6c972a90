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
#include <vector>

#include "base/bounded_string.h"

// What the files of the DOS machine share among themselves; nothing above
// src/dos/ includes this.

namespace litseek {

// A read buffer from aligned_alloc, given back with free; or the reserve
// (dos_window.cc), which is only marked free again.
struct BufferFree {
  void operator()(unsigned char* p) const;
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

// The block ring (block_ring.cc): ring_start has the workers read
// [from, to) of fd in blocks of 1 MiB, ahead of the program (false: no
// workers or no ring to be had, or the ring is another handle's);
// ring_next waits for the next block in order (length 0: the stretch is
// done; refused: the workers could not reach the file, and the program
// reads on by itself), which stays valid until ring_release lets the
// ring go on past it; ring_stop abandons the stretch at once (reads in
// flight are thrown away; fd may be closed and its number reused).
struct RingBlock {
  const unsigned char* data = nullptr;
  std::uint64_t at = 0;  // offset of data[0] in the file
  ssize_t length = 0;    // bytes read; short where the file was cut; -1 error
  int error = 0;
  bool refused = false;
  BlockTally tally;      // the tally function's, when one was set
  const TalliedLine* list = nullptr;  // its list, valid as data is
};
// tally: the function each block read goes through (nullptr: none), with
// search; grid: the first block's (from the program's window).
bool ring_start(int fd, std::uint64_t from, std::uint64_t to, BlockTallyFn tally,
                const void* search, const BlockGrid& grid);
RingBlock ring_next(int fd);
void ring_release(int fd);
void ring_stop(int fd);
// Returns once no worker reads or tallies a block any more with the tally
// function and search given so far; the blocks read from then on are not
// tallied.
void ring_tallies_end();
// The ring's blocks given back, where no stretch is on: the program's own
// allocation failed. No block is read ahead from then on. True when they
// were given back.
bool ring_give_back();
// A regular file of this size or more, opened by the program, is read
// ahead by the ring once the program's own reads have gone past
// ring_after: a names-only run that leaves it after a few lines never
// starts the ring.
inline constexpr std::uint64_t ring_threshold = 8 * 1024 * 1024;
inline constexpr std::uint64_t ring_after = 1024 * 1024;

// A file's stretches are mapped map_block bytes at a time, at multiples of
// it, where the file is that large (a window of the handle's, a block of
// the ring the program reads itself): the host then maps each of its page
// cache's 2 MiB folios whole, and the search reads the bytes where they lie
// instead of having them copied, which cost as much as all the rest of the
// search of a literal that seldom occurs. Smaller stretches are mapped page
// by page, no faster than reads.
inline constexpr std::size_t map_block = 2 * 1024 * 1024;

// dos_window.cc: the stretch of length bytes from from (multiples of the
// page size) of the file fd is open on, mapped where the file holds all of
// it now and the host maps it; else nullptr, and the stretch is read. A
// page the file loses while it is mapped reads as Ctrl-Z bytes
// (HostCalls::map_read), which end the data there as a read's end would.
const unsigned char* map_held_stretch(int fd, std::uint64_t from, std::size_t length);

// Files ahead: whole files read by the workers (files_ahead.cc), for the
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
  // The tally of its bytes, as of a block that begins a line, made by the
  // worker with the tally function set when it was asked for (ok: made;
  // list: its listed lines).
  BlockTally tally;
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
  friend void ahead_copy_path(const AheadHold& held, std::string* path);
  int slot_ = -1;
};

// Whether there are workers for it (and the host is the real one, or a
// test forced the workers): false with too few workers (see
// files_ahead.cc), where none could be started or its buffers had, or
// while files_ahead_enabled is false (tests of the program's own reads).
bool ahead_available();
extern bool files_ahead_enabled;
// Waits until no request is queued or being worked on, abandoned ones
// included (tests).
void ahead_settle();
// A new stream's number; streams are never reused.
std::uint64_t ahead_new_stream();
// Asks for path in stream (follow: a link there is followed); false when
// no more requests can be taken now, or when two files of the stream in a
// row came back too large to be read whole (its files are the program's
// own from then on). Workers are woken by ahead_wake.
bool ahead_request(std::uint64_t stream, std::string_view path, bool follow);
// The same for a listing's file, directory + name (no link followed).
bool ahead_request(std::uint64_t stream, std::string_view directory, std::string_view name);
void ahead_wake();
// The requests of stream not yet taken.
std::size_t ahead_outstanding(std::uint64_t stream);
// The result for path, a request of stream: waits while a worker is at it;
// empty when it came to nothing, no worker has begun it (the request is
// withdrawn: the caller does the work), or there is no such request. The
// stream's requests in front of it are dropped. The path may be given as
// directory + name.
AheadHold ahead_take(std::uint64_t stream, std::string_view path, std::string_view name = {});
// The path of the request held, copied into *path (whose storage it
// reuses): the caller has it without forming it again.
void ahead_copy_path(const AheadHold& held, std::string* path);
// Asks for the listing of the directory name in directory (a host path
// that ends in '/') in stream, as ahead_request asks for a file.
bool ahead_request_listing(std::uint64_t stream, std::string_view directory, std::string_view name);
// The listing of directory, a request of stream, as a worker read it:
// every name it held, in ascending byte order, moved into names with the
// listing's kind of each (DT_UNKNOWN where it gave none) into kinds; true
// when it did. False as ahead_take's empty result: the caller lists it.
// The first regular files of a listing done ahead, and the listings of its
// first subdirectories, are asked for as soon as the program sees it done
// (ahead_ask_listed_files): *asked gives the streams of those requests,
// the caller's from then on, and the name of the last of each (0: none).
struct ListingAhead {
  std::uint64_t files = 0;
  std::string last_file;
  std::uint64_t listings = 0;
  std::string last_listing;
};
bool ahead_take_listing(std::uint64_t stream, std::string_view directory,
                        std::vector<std::string>* names, std::vector<unsigned char>* kinds,
                        ListingAhead* asked);
// The status of directory (a host path, no '/' at its end) where the
// listing of it that stream asked for is done: the entry as the worker
// found it when it listed it, a directory then. False when there is no
// such listing, done: the caller looks at the entry itself.
bool ahead_listing_status(std::uint64_t stream, std::string_view directory, struct stat* st);
// Asks for the first entries of each listing the workers have done since
// the last call, and lets go of the requests of listings dropped.
void ahead_ask_listed_files();
// Drops every request of the stream (its search has ended).
void ahead_drop_stream(std::uint64_t stream);
// A handle number for a file read ahead: the number an open would get now,
// held by a descriptor of a placeholder (no read ever reaches it). -1 and
// errno on failure.
int ahead_handle_number();
// Drops every stream's requests (a new run).
void reset_ahead_state();
// Returns once no worker tallies a file with the tally function and search
// given so far; files read from then on are not tallied with them, and the
// tallies of those read already are let go.
void ahead_tallies_end();
// Files ahead ended for the rest of the run, and their memory given back:
// the program's own allocation failed, and what the workers hold may be
// what it lacks. Every request is dropped and waited out; the slots' names
// and paths go, and their buffers too where no handle holds a file read
// into one. True when anything was given back.
bool ahead_give_back();

// What the workers hold given back (files ahead and the block ring), for
// the program to try an allocation that failed once more: true when
// anything was. A run with workers then goes on as the run without them
// would, which had that room.
inline bool give_back_workers_memory() {
  const bool files = ahead_give_back();
  const bool blocks = ring_give_back();
  return files || blocks;
}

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
  BoundedString typed;          // the DOS name get attributes was given
                                // (length 0: none), which makes path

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
// The record, if it is for path, in place: the caller reads it, changes
// it, or takes its descriptor or worker's read out of it and drops it. A
// record for another name is dropped (its descriptor closed first, so that
// an open that follows gets the number it would), and nullptr is given.
FoundEntry* found_entry_for(std::string_view path);
// The record, if get attributes made it of this very DOS name (it is for
// the host path that name makes, and so nothing need form the path
// again); else nullptr, and the record is left as it is.
FoundEntry* found_entry_typed(std::string_view name);
// The record, dropped, for the caller to fill in place (its path's storage
// kept): noted once its kind is set. The way to note an entry without a
// move of the whole record.
FoundEntry& found_entry_to_fill();
// Drops the record; every other call of the directory services does so
// first, and an open of a name the host cannot be asked about.
void drop_found_entry();

// The program's own host descriptors (dos_handles.cc): what its thread
// opens and closes beneath the services, other than a handle's, goes
// through these two. The handle closed last over a file read ahead keeps
// its descriptor (a copy of the placeholder) for the next such handle while
// its number is the one an open would get; every other open or close lets
// it go first, so that the host gives each descriptor the number it would.
void descriptor_opening();
int close_descriptor(int fd);

// Whether st is standard output's own file (a regular file; by any name).
// Such a file is never read ahead: before its first read, what the program
// has written so far goes out (see dos_handles.cc).
bool is_output_file(const struct stat& st);

}  // namespace litseek
