// The reads beneath the DOS handles: a handle's window refilled from the
// host in blocks of 128 KiB (or from the blocks the ring's workers
// filled, or as a stretch of the file mapped), the end of a file found as
// cheaply as its kind allows, and the read buffers of closed handles kept
// for the next. Over the host table and nothing else.
//
// Invariant: after a refill, data[0..window_length) holds the bytes from
// window_start on, pos is at the first new byte, and the host offset is
// where a plain read would have left it.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/handle_state.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "base/crlf.h"

namespace litseek {

namespace {

// The window left empty at the DOS position, over the handle's own buffer:
// a ring block or a mapped stretch it was on is no longer looked at.
void empty_at_position(HandleState& s) {
  s.source = WindowSource::buffer;
  s.window_start += s.pos;
  s.window_length = 0;
  s.pos = 0;
  s.data = s.buffer.get();
}

// The stretch the window maps given back (the window then holds nothing).
void unmap_window(HandleState& s) {
  if (s.map == nullptr) return;
  if (host.unmap(s.map, map_block) != 0) s.map_refused = true;  // the file was cut short
  s.map = nullptr;
  if (s.source == WindowSource::mapped) empty_at_position(s);
}

// Buffers of closed handles, kept for the next open: a walk over thousands
// of small files then allocates one buffer, not one per file.
ReadBuffer spare_buffers[2];
std::size_t spare_capacity[2];

}  // namespace

void keep_spare(HandleState& s) {
  if (!s.buffer) return;
  int slot = s.seekable ? 0 : 1;
  if (!spare_buffers[slot]) {
    spare_buffers[slot] = std::move(s.buffer);
    spare_capacity[slot] = s.capacity;
  }
  s.buffer.reset();
}

void reset_spare_buffers() {
  for (ReadBuffer& b : spare_buffers) b.reset();
}

namespace {

// The reserve: a buffer the process has from its start, for the one handle
// that finds no room for a buffer of its own. A run short of memory then
// still reads every file, where the open file would give no data. Only
// what a handle touches of it becomes resident.
alignas(4096) unsigned char reserve[read_block + history];
bool reserve_out = false;

// A read buffer of capacity bytes; empty where the C library has no room.
ReadBuffer new_read_buffer(std::size_t capacity) {
  return ReadBuffer(static_cast<unsigned char*>(std::aligned_alloc(4096, capacity)));
}

}  // namespace

void BufferFree::operator()(unsigned char* p) const {
  if (p == reserve)
    reserve_out = false;
  else
    std::free(p);
}

bool hold_spare_read_buffer() {
  if (!spare_buffers[0]) {
    spare_buffers[0] = new_read_buffer(read_block);
    spare_capacity[0] = read_block;
  }
  return static_cast<bool>(spare_buffers[0]);
}

namespace {

bool ensure_buffer(HandleState& s) {
  if (s.buffer) return true;
  s.capacity = s.seekable ? read_block : read_block + history;
  int slot = s.seekable ? 0 : 1;
  if (spare_buffers[slot] && spare_capacity[slot] == s.capacity) {
    s.buffer = std::move(spare_buffers[slot]);
    return true;
  }
  s.buffer = new_read_buffer(s.capacity);
  // No room: what the workers hold may be what is missing.
  if (!s.buffer && give_back_workers_memory()) s.buffer = new_read_buffer(s.capacity);
  if (!s.buffer && !reserve_out) {
    s.buffer = ReadBuffer(reserve);
    reserve_out = true;
  }
  if (!s.buffer) {
    io_status = dos_error::not_enough_memory;
    return false;
  }
  return true;
}

// A pipe or terminal that has nothing yet is waited for. A regular file
// that would make a read wait (/proc/kmsg, say) is at its end: 0, or a walk
// that met it would never end.
ssize_t host_read_retrying(int fd, void* buffer, std::size_t n, bool file) {
  for (;;) {
    ssize_t got = host.read(fd, buffer, n);
    if (got >= 0) return got;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (file) return 0;
      wait_for(fd, POLLIN);
      continue;
    }
    return -1;
  }
}

}  // namespace

void leave_ring(std::uint16_t handle, HandleState& s) {
  if (!s.on_ring) return;
  ring_stop(handle);
  s.on_ring = false;
  if (s.source == WindowSource::ring_block) {
    // The block may be the next stretch's as soon as the ring is let go:
    // the window is left empty at the DOS position (the host offset is the
    // caller's to set before its next read).
    empty_at_position(s);
  }
}

void let_go_of_window(std::uint16_t handle, HandleState& s) {
  leave_ring(handle, s);
  unmap_window(s);
}

namespace {

// The next window from the workers' blocks: >0 bytes, 0 when they have
// none to give (the caller reads as usual), -1 on an error (io_status set).
ssize_t refill_from_ring(std::uint16_t handle, HandleState& s) {
  if (!s.on_ring && !s.ring_tried && s.opened_here && s.regular && !s.output_own &&
      s.size_at_open >= ring_threshold && s.window_start + s.window_length >= ring_after) {
    s.ring_tried = true;
    const std::uint64_t from = s.window_start + s.window_length;
    if (from < s.size_at_open &&
        ring_start(handle, from, s.size_at_open, block_tally_fn, block_tally_search,
                   grid_after_window(s)))
      s.on_ring = true;
  }
  if (!s.on_ring) return 0;
  if (s.source == WindowSource::ring_block) ring_release(handle);
  s.source = WindowSource::buffer;
  const std::uint64_t expected_at = s.window_start + s.window_length;
  const RingBlock b = ring_next(handle);
  if (b.length <= 0 || b.at != expected_at || b.refused) {
    // Done, an error, or a file the workers could not reach: from here on
    // the file is read as any other, from the window's end (the workers'
    // reads left the host offset behind).
    const int error = b.error;
    const bool failed = b.length < 0 && b.at == expected_at && !b.refused;
    leave_ring(handle, s);
    // The window is off the ring (which the next stretch may reuse at once),
    // empty at its end, also when this refill fails.
    s.window_start = expected_at;
    s.window_length = 0;
    s.pos = 0;
    s.data = s.buffer.get();
    if (host.lseek(handle, static_cast<off_t>(expected_at), SEEK_SET) < 0) {
      set_error_from_errno();
      return -1;
    }
    if (failed) {
      io_status = dos_error_from_errno(error);
      return -1;
    }
    return 0;
  }
  s.source = WindowSource::ring_block;
  s.tally = b.tally;
  s.tally_list = b.list;
  s.data = const_cast<unsigned char*>(b.data);
  s.window_start = b.at;
  s.window_length = static_cast<std::size_t>(b.length);
  s.pos = 0;
  // After the stretch's last block, and after a block cut short (the file
  // shrank: the next block does not follow on), ordinary reads go on from
  // the window's end: a file that grew since its open is read as it would
  // have been without the workers, and one that did not ends with a read of
  // nothing.
  return b.length;
}

}  // namespace

const unsigned char* map_held_stretch(int fd, std::uint64_t from, std::size_t length) {
  struct stat st;
  if (host.fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < from + length)
    return nullptr;
  return host.map_read(fd, static_cast<off_t>(from), length, ctrl_z);
}

namespace {

// The next window as a mapped stretch of the file, where one can be had:
// >0 bytes, else 0 (the caller reads as usual). The stretch is the one the
// window's end lies in, mapped only where the file holds all of it now (one
// cut short since its open is read, and ends where it was cut; one cut
// short while a stretch is searched reads Ctrl-Z bytes from the first page
// it lost, which end the data there as a read's end would). first: the
// first window of the handle's since its open or a seek.
ssize_t refill_mapped(std::uint16_t handle, HandleState& s, bool first) {
  // Not where the ring may yet take the file's next stretch: it asks once,
  // after the program's own first reads, where the run has workers.
  const bool ring_may_take =
      !s.ring_tried && s.size_at_open >= ring_threshold && workers_planned() != 0;
  if (!s.regular || !s.opened_here || s.output_own || s.map_refused || s.on_ring ||
      ring_may_take || s.size_at_open < map_block || !host_files_are_posix())
    return 0;
  const std::uint64_t at = s.window_start + s.window_length;
  const std::uint64_t from = at / map_block * map_block;
  // The first touch of a file may wait for a slow disk, as its first read
  // may: what was written before it goes out first.
  if (first) flush_collected_writes();
  const unsigned char* p = map_held_stretch(handle, from, map_block);
  if (p == nullptr) {
    s.map_refused = true;  // the rest of the file is read
    return 0;
  }
  s.source = WindowSource::mapped;
  s.map = p;
  s.data = const_cast<unsigned char*>(p) + (at - from);
  s.window_start = at;
  s.window_length = static_cast<std::size_t>(from + map_block - at);
  s.pos = 0;
  s.offset_behind = true;
  return static_cast<ssize_t>(s.window_length);
}

// After a read of room bytes that gave got (>= 0) into the window: a
// file's end, where it is one. A read that found nothing right behind
// bytes read (behind_data), or a short one that delivered exactly the size
// the file had when it was opened: its end then needs no read of its own.
// A size of 0 tells nothing (procfs gives 0 for files that hold bytes, and
// delivers them in short reads). A terminal's end of input (Ctrl-D) is kept
// too: it came once, and ended the typed text.
void note_end(HandleState& s, ssize_t got, std::size_t room, bool behind_data) {
  if (((s.seekable && behind_data) || s.tty) && got == 0) s.at_end = true;
  if (s.seekable && s.opened_here && s.size_at_open != 0 && static_cast<std::size_t>(got) < room &&
      s.window_start + s.window_length == s.size_at_open)
    s.at_end = true;
}

}  // namespace

// Refills an exhausted window with one host read: >0 bytes added, 0 at the
// end of the data, -1 on an error (io_status set).
ssize_t refill(std::uint16_t handle, HandleState& s) {
  // The end of a file, once met, is not asked for again until a seek: the
  // reader asks twice at the end of every file.
  if (s.at_end && s.pos == s.window_length) return 0;
  if (s.source == WindowSource::whole_file) return 0;  // the window is all there is
  if (s.read_error != 0) {
    // A top-up's read failed while the window still held bytes: the
    // failure is the read's that follows them, as without the top-up.
    errno = std::exchange(s.read_error, 0);
    set_error_from_errno();
    return -1;
  }
  if (s.output_own) {
    // Standard output's own file holds what the program has written so
    // far: the blocks the output stream handed down go out before the
    // file is read.
    flush_collected_writes();
  }
  if (is_guarded_output(s)) {
    s.at_end = true;
    return 0;
  }
  s.moved = true;
  // A read that gives nothing right behind bytes read (or at 0) is at the
  // file's end; one at a position sought past it is not: the end lies
  // before it.
  const bool behind_data = s.window_length > 0 || s.window_start == 0;
  // The first read of a window of its own since the open or a seek.
  const bool first_read = s.window_length == 0;
  if (s.seekable) {
    // A stretch the window maps is given back first: the next window is
    // the ring's, another stretch, or a read.
    unmap_window(s);
    ssize_t got = refill_from_ring(handle, s);
    if (got != 0) return got;
    got = refill_mapped(handle, s, first_read);
    if (got != 0) return got;
    if (s.offset_behind) {
      if (host.lseek(handle, static_cast<off_t>(s.window_start + s.window_length), SEEK_SET) < 0) {
        set_error_from_errno();
        return -1;
      }
      s.offset_behind = false;
    }
  }
  if (!ensure_buffer(s)) return -1;
  s.data = s.buffer.get();
  std::size_t keep = 0;
  if (s.seekable) {
    s.window_start += s.window_length;
    s.window_length = 0;
  } else {
    keep = std::min(history, s.window_length);
    std::memmove(s.buffer.get(), s.buffer.get() + s.window_length - keep, keep);
    s.window_start += s.window_length - keep;
    s.window_length = keep;
  }
  s.pos = keep;
  std::size_t room = s.capacity - keep;
  // A read that can wait (a pipe, a terminal), or the first of a file,
  // which may take long (a slow disk): what was written before it goes out
  // first. The further reads of a file go on from the page cache or the
  // disk's read-ahead, and the bytes collected meanwhile go out at the
  // latest a tenth of a second on, as after any gate call: sent before
  // each of them, the output of a run that printed 268,000 lines of 1 GiB
  // went out in 8,000 host writes where it fills 380, which cost it 3 % on
  // one processor.
  if (!s.seekable || first_read) flush_collected_writes();
  ssize_t got;
  if (s.tty) {
    // Read into the upper half of the room and spread each LF to CR LF from
    // the lower end: the writer never overtakes the reader.
    unsigned char* out = s.buffer.get() + keep;
    unsigned char* raw = out + room / 2;
    got = host_read_retrying(handle, raw, room / 2, false);
    if (got > 0) {
      unsigned char* w = out;
      for (ssize_t i = 0; i < got; ++i) {
        if (raw[i] == '\n') *w++ = '\r';
        *w++ = raw[i];
      }
      got = w - out;
    }
  } else {
    got = host_read_retrying(handle, s.buffer.get() + keep, room, s.seekable);
  }
  if (got < 0) {
    set_error_from_errno();  // EIO is a read fault (30)
    return -1;
  }
  s.window_length += static_cast<std::size_t>(got);
  note_end(s, got, room, behind_data);
  return got;
}

bool worth_top_up(const HandleState& s) {
  const std::size_t left = s.window_length - s.pos;
  if (s.source != WindowSource::buffer || !s.seekable || s.tty || s.at_end || s.pos == 0 ||
      left == 0 || left >= top_up_below || !s.buffer || s.read_error != 0 || s.output_own ||
      is_guarded_output(s))
    return false;
  // The next stretch of a large file may be the ring's: refill asks it
  // once, where the window runs dry.
  const bool ring_may_take = !s.ring_tried && s.opened_here && s.regular &&
                             s.size_at_open >= ring_threshold;
  return !ring_may_take;
}

ssize_t top_up(std::uint16_t handle, HandleState& s) {
  // The bytes kept end at the buffer's first page boundary, where the read
  // goes on: the host copies into a page-aligned buffer fastest.
  const std::size_t keep = s.window_length - s.pos, at = top_up_below;
  unsigned char* const base = s.buffer.get();
  std::memmove(base + at - keep, s.data + s.pos, keep);
  s.data = base + at - keep;
  s.window_start += s.pos;
  s.window_length = keep;
  s.pos = 0;
  s.moved = true;
  const std::size_t room = s.capacity - at;
  const ssize_t got = host_read_retrying(handle, base + at, room, true);
  if (got < 0) {
    s.read_error = errno;
    return -1;
  }
  s.window_length += static_cast<std::size_t>(got);
  note_end(s, got, room, true);  // the kept bytes are right before it
  return got;
}

// The end of a file whose size the system gives as 0: where a read gives
// nothing. The window is left at that end. False on a failed read.
bool end_by_reading(std::uint16_t handle, HandleState& s, std::uint64_t* end) {
  ssize_t got;
  do {
    s.pos = s.window_length;
    got = refill(handle, s);
  } while (got > 0);
  if (got < 0) return false;
  *end = s.window_start + s.window_length;
  return true;
}

}  // namespace litseek
