// The DOS handles: open, close, read and seek (3Dh, 3Eh, 3Fh, 42h), device
// information (44h), and the read-ahead beneath them, over the host table
// and nothing else. Results follow DOS: on failure io_status holds the DOS
// error code and the result is 0.
//
// It owns the table of handle states (one per host descriptor the program
// reads or has been given), the entry the directory search noted last, the
// standard output file the output guard compares against, and two spare
// read buffers. Invariants: a handle's window [window_start, window_start +
// window_length) is the stretch of its data that the buffer holds, and pos
// lies within it; window_start + pos is the DOS position. A handle the
// program was given gets its host offset put back to that position before
// the process ends (restore_host_offsets).
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

namespace {

// Read-ahead: a file is read from the host in blocks of 128 KiB, so a DOS
// read of 512 bytes costs a copy, not a system call. Handles the host cannot
// seek keep the last 32 KiB they delivered in front of the new bytes, which
// is what a seek back over delivered bytes (the unbuffered reader seeks back
// at most one line) can reach.
constexpr std::size_t read_block = 128 * 1024;
constexpr std::size_t history = 32 * 1024;

// Page-aligned: the host copies into an aligned buffer at several times the
// speed of one that starts 16 bytes into a page.
struct PageFree {
  void operator()(unsigned char* p) const { std::free(p); }
};
using ReadBuffer = std::unique_ptr<unsigned char, PageFree>;

struct HandleState {
  bool known = false;
  bool opened_here = false;  // by dos_open: nobody else shares its offset
  bool seekable = false;     // a regular file or block device
  bool regular = false;
  bool character_device = false;
  bool tty = false;          // LF from the terminal becomes CR LF
  bool moved = false;        // read or sought through the gate: host offset differs
  bool at_end = false;       // a file's (or terminal's) last read found its end
  std::uint64_t size_at_open = 0;  // of a regular file opened here; 0: unknown
  dev_t device = 0;          // which file it is, for the output guard
  ino_t inode = 0;
  ReadBuffer buffer;
  std::size_t capacity = 0;
  // The window: data[0..window_length) holds the bytes from window_start
  // on; data is the buffer, or a block the read-ahead workers filled.
  unsigned char* data = nullptr;
  std::uint64_t window_start = 0;  // position of data[0] in the data
  std::size_t window_length = 0;   // bytes of data
  std::size_t pos = 0;             // next byte to deliver, within the window
  bool prefetching = false;        // the workers read ahead for it
  bool on_block = false;           // the window is one of their blocks
  bool prefetch_tried = false;
};

std::vector<HandleState> handles;

// The entry the directory search found last (a walk opens each file it
// finds right after finding it).
struct NotedEntry {
  bool valid = false;
  std::string path;
  struct stat st;
  FoundAs how = FoundAs::by_name;
  int fd = -1;  // the search opened it already: the open takes this
};
NotedEntry noted;

// Standard output's file, when it is a regular file, and whether files that
// are that same file give no data now.
struct OutputFile {
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool guarded = false;
};
OutputFile output_file;

// Buffers of closed handles, kept for the next open: a walk over thousands
// of small files then allocates one buffer, not one per file.
ReadBuffer spare_buffers[2];
std::size_t spare_capacity[2];

void keep_spare(HandleState& s) {
  if (!s.buffer) return;
  int slot = s.seekable ? 0 : 1;
  if (!spare_buffers[slot]) {
    spare_buffers[slot] = std::move(s.buffer);
    spare_capacity[slot] = s.capacity;
  }
  s.buffer.reset();
}

void describe(HandleState& s, std::uint16_t handle, const struct stat& st) {
  s.known = true;
  s.regular = S_ISREG(st.st_mode);
  s.seekable = s.regular || S_ISBLK(st.st_mode);
  s.character_device = S_ISCHR(st.st_mode);
  s.tty = s.character_device && host.isatty(handle) == 1;
  s.device = st.st_dev;
  s.inode = st.st_ino;
}

bool is_guarded_output(const HandleState& s) {
  return output_file.guarded && output_file.regular && s.regular &&
         s.device == output_file.device && s.inode == output_file.inode;
}

void set_error_from_errno() { io_status = dos_error_from_errno(errno); }

// The state of a handle, made on first use; nullptr for a bad handle.
HandleState* state_for(std::uint16_t handle) {
  if (handle >= handles.size()) handles.resize(handle + 1u);
  HandleState& s = handles[handle];
  if (s.known) return &s;
  struct stat st;
  if (host.fstat(handle, &st) != 0) {
    set_error_from_errno();
    return nullptr;
  }
  describe(s, handle, st);
  s.window_start = 0;
  if (s.seekable) {
    off_t at = host.lseek(handle, 0, SEEK_CUR);
    if (at >= 0) s.window_start = static_cast<std::uint64_t>(at);
  }
  return &s;
}

bool ensure_buffer(HandleState& s) {
  if (s.buffer) return true;
  s.capacity = s.seekable ? read_block : read_block + history;
  int slot = s.seekable ? 0 : 1;
  if (spare_buffers[slot] && spare_capacity[slot] == s.capacity) {
    s.buffer = std::move(spare_buffers[slot]);
    return true;
  }
  s.buffer.reset(static_cast<unsigned char*>(std::aligned_alloc(4096, s.capacity)));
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
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (file) return 0;
      wait_for(fd, POLLIN);
      continue;
    }
    return -1;
  }
}

// A regular file of this size or more, opened here, is read ahead by the
// workers where there are any.
constexpr std::uint64_t prefetch_threshold = 2 * 1024 * 1024;

void stop_prefetch(std::uint16_t handle, HandleState& s) {
  if (!s.prefetching) return;
  prefetch_stop(handle);
  s.prefetching = false;
  s.on_block = false;
}

// The next window from the workers' blocks: >0 bytes, 0 when they have
// none to give (the caller reads as usual), -1 on an error (io_status set).
ssize_t refill_from_blocks(std::uint16_t handle, HandleState& s) {
  if (!s.prefetching && !s.prefetch_tried && s.opened_here && s.regular &&
      s.size_at_open >= prefetch_threshold) {
    s.prefetch_tried = true;
    const std::uint64_t from = s.window_start + s.window_length;
    if (from < s.size_at_open && prefetch_start(handle, from, s.size_at_open)) s.prefetching = true;
  }
  if (!s.prefetching) return 0;
  if (s.on_block) prefetch_release(handle);
  s.on_block = false;
  const std::uint64_t expected_at = s.window_start + s.window_length;
  const PrefetchBlock b = prefetch_next(handle);
  if (b.length <= 0 || b.at != expected_at) {
    // Done, or an error: from here on the file is read as any other, from
    // the window's end (the workers' reads left the host offset behind).
    const int error = b.error;
    stop_prefetch(handle, s);
    if (host.lseek(handle, static_cast<off_t>(expected_at), SEEK_SET) < 0) {
      set_error_from_errno();
      return -1;
    }
    if (b.length < 0 && b.at == expected_at) {
      errno = error;
      io_status = error == EIO ? dos_error::read_fault : dos_error_from_errno(error);
      return -1;
    }
    return 0;
  }
  s.on_block = true;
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

// Refills an exhausted window with one host read: >0 bytes added, 0 at the
// end of the data, -1 on an error (io_status set).
ssize_t refill(std::uint16_t handle, HandleState& s) {
  // The end of a file, once met, is not asked for again until a seek: the
  // reader asks twice at the end of every file.
  if (s.at_end && s.pos == s.window_length) return 0;
  if (is_guarded_output(s)) {
    s.at_end = true;
    return 0;
  }
  s.moved = true;
  if (s.seekable) {
    ssize_t got = refill_from_blocks(handle, s);
    if (got != 0) return got;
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
  // A read that can wait: what was written before it goes out first.
  if (!s.seekable) flush_collected_writes();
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
    io_status = errno == EIO ? dos_error::read_fault : dos_error_from_errno(errno);
    return -1;
  }
  s.window_length += static_cast<std::size_t>(got);
  // A file's end: a read that found nothing, or a short one that delivered
  // exactly the size the file had when it was opened: its end then needs
  // no read of its own. A size of 0 tells nothing (procfs gives 0 for files
  // that hold bytes, and delivers them in short reads). A terminal's end of
  // input (Ctrl-D) is kept too: it came once, and ended the typed text.
  if ((s.seekable || s.tty) && got == 0) s.at_end = true;
  if (s.seekable && s.opened_here && s.size_at_open != 0 && static_cast<std::size_t>(got) < room &&
      s.window_start + s.window_length == s.size_at_open)
    s.at_end = true;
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

// A handle the program was given (standard input) may be shared with the
// commands that follow: its host offset goes back to the DOS position.
void restore_host_offset(std::uint16_t handle, HandleState& s) {
  if (s.known && s.seekable && s.moved && !s.opened_here)
    host.lseek(handle, static_cast<off_t>(s.window_start + s.pos), SEEK_SET);
}

}  // namespace

// Waits for a descriptor left in non-blocking mode by someone else.
void wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool handle_writes_through(std::uint16_t handle) {
  const HandleState* s = state_for(handle);
  return s == nullptr || s->character_device;
}

void restore_host_offsets() {
  for (std::size_t h = 0; h < handles.size(); ++h)
    restore_host_offset(static_cast<std::uint16_t>(h), handles[h]);
}

std::uint16_t dos_open(const BoundedString& name, std::uint8_t /*access*/) {
  collected_writes_tick(false);
  std::string path;
  io_status = dos_host_name(bounded_view(name), &path);
  const bool just_found = noted.valid && io_status == 0 && noted.path == path;
  const bool found_just_now = just_found && S_ISREG(noted.st.st_mode);
  noted.valid = false;
  // The descriptor the search opened the entry on is this open's; one for
  // another name is closed first, so this open gets the number it would.
  const int kept = just_found ? noted.fd : -1;
  if (!just_found) drop_noted_entry();
  noted.fd = -1;
  if (io_status != 0) return 0;
  // A directory that the search has just found does not open: DOS gives 5
  // without asking the host.
  if (just_found && S_ISDIR(noted.st.st_mode)) {
    if (kept >= 0) host.close(kept);
    io_status = dos_error::access_denied;
    return 0;
  }
  // A regular file the search found as itself is opened only as that: were
  // it swapped for a link since (to /dev/zero, say), the open fails. A
  // link's target may have changed since: it is asked about again.
  const bool plain_file = found_just_now && noted.how == FoundAs::itself;
  const bool trusted = kept >= 0 || (found_just_now && noted.how != FoundAs::through_link);
  int fd = kept >= 0   ? kept
           : plain_file ? host.open_read_nofollow(path.c_str())
                        : host.open_read(path.c_str());
  if (fd < 0) {
    set_error_from_errno();
    // A name whose directory part does not exist is a path not found.
    std::size_t slash = path.rfind('/');
    struct stat parent;
    if (io_status == dos_error::file_not_found && slash != std::string::npos && slash > 0 &&
        host.stat(path.substr(0, slash).c_str(), &parent) != 0)
      io_status = dos_error::path_not_found;
    return 0;
  }
  // What the search just found is what was opened, but for a race with
  // another program, which at worst puts a FIFO or a directory there: its
  // first read then gives nothing or fails, and the entry counts as found
  // and gives no line, as an unopenable one does.
  struct stat st;
  bool described = true;
  if (trusted) {
    st = noted.st;
  } else {
    described = host.fstat(fd, &st) == 0;
  }
  // A link the search found leading to a regular file that now leads
  // elsewhere (a device, a FIFO) is no longer what the search handed on.
  const bool no_longer_found = found_just_now && !trusted && described && !S_ISREG(st.st_mode);
  // (A descriptor the search kept is described by its own status: trusted.)
  if ((described && S_ISDIR(st.st_mode)) || no_longer_found) {
    host.close(fd);
    io_status = dos_error::access_denied;
    return 0;
  }
  if (static_cast<std::size_t>(fd) >= handles.size()) handles.resize(fd + 1u);
  HandleState& s = handles[fd];
  stop_prefetch(static_cast<std::uint16_t>(fd), s);
  keep_spare(s);
  s = HandleState{};
  if (described) {
    describe(s, static_cast<std::uint16_t>(fd), st);  // a new open starts at 0
    s.opened_here = true;
    s.size_at_open = static_cast<std::uint64_t>(st.st_size);
    // Reads from anything but a file could block: O_NONBLOCK goes again.
    if (!s.seekable) host.set_blocking(fd);
  } else {
    host.set_blocking(fd);
  }
  return static_cast<std::uint16_t>(fd);
}

void dos_close(std::uint16_t handle) {
  close_collected_writes(handle);
  io_status = 0;
  if (handle < handles.size()) {
    stop_prefetch(handle, handles[handle]);
    restore_host_offset(handle, handles[handle]);
    keep_spare(handles[handle]);
    handles[handle] = HandleState{};
  }
  if (host.close(handle) != 0) set_error_from_errno();
}

std::size_t dos_read(std::uint16_t handle, void* buffer, std::size_t n) {
  collected_writes_tick(true);
  io_status = 0;
  HandleState* s = state_for(handle);
  if (s == nullptr) return 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    if (s->pos == s->window_length) {
      // A pipe gives what has arrived, a terminal the whole typed line (as
      // DOS's console does: a Ctrl-D or a terminal in non-canonical mode
      // hands over part of one); a file gives all it has.
      if (done > 0 && !s->seekable && !(s->tty && out[done - 1] != '\n')) break;
      ssize_t got = refill(handle, *s);
      if (got < 0) {
        if (done == 0) return 0;
        io_status = 0;
        break;
      }
      if (got == 0) break;
    }
    std::size_t take = std::min(n - done, s->window_length - s->pos);
    std::memcpy(out + done, s->data + s->pos, take);
    s->pos += take;
    done += take;
  }
  return done;
}

std::uint64_t dos_seek(std::uint16_t handle, std::int64_t offset, int whence) {
  collected_writes_tick(true);
  io_status = 0;
  HandleState* s = state_for(handle);
  if (s == nullptr) return 0;
  std::int64_t current = static_cast<std::int64_t>(s->window_start + s->pos);
  std::int64_t target;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = current + offset;
  } else if (whence == 2 && s->seekable && s->at_end) {
    // The end the last read found: no need to ask the host again.
    target = static_cast<std::int64_t>(s->window_start + s->window_length) + offset;
  } else if (whence == 2 && s->seekable) {
    struct stat st;
    if (host.fstat(handle, &st) != 0) {
      set_error_from_errno();
      return 0;
    }
    std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    if (end == 0 && !end_by_reading(handle, *s, &end)) return 0;
    target = static_cast<std::int64_t>(end) + offset;
  } else {
    io_status = dos_error::seek_error;
    return 0;
  }
  if (target < 0) {
    io_status = dos_error::seek_error;
    return 0;
  }
  std::uint64_t t = static_cast<std::uint64_t>(target);
  if (t >= s->window_start && t <= s->window_start + s->window_length) {
    if (target != current) s->at_end = false;
    s->pos = static_cast<std::size_t>(t - s->window_start);
    return t;
  }
  s->at_end = false;
  if (!s->seekable) {
    io_status = dos_error::seek_error;
    return 0;
  }
  stop_prefetch(handle, *s);
  if (host.lseek(handle, static_cast<off_t>(t), SEEK_SET) < 0) {
    set_error_from_errno();
    return 0;
  }
  s->moved = true;
  s->window_start = t;
  s->window_length = 0;
  s->pos = 0;
  return t;
}

std::uint16_t dos_device_info(std::uint16_t handle) {
  io_status = 0;
  if (handle < handles.size() && handles[handle].known && !handles[handle].character_device)
    return 0x0002;  // a file on drive C:
  struct stat st;
  if (host.fstat(handle, &st) != 0) {
    set_error_from_errno();
    return 0;
  }
  if (!S_ISCHR(st.st_mode)) return 0x0002;  // a file on drive C:
  if (host.isatty(handle) == 1) return 0x0083;  // console input and output
  struct stat null_st;
  if (host.stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev) return 0x0084;
  return 0x0080;
}

std::size_t dos_read_view(std::uint16_t handle, const unsigned char** data) {
  collected_writes_tick(true);
  io_status = 0;
  HandleState* s = state_for(handle);
  if (s == nullptr) return 0;
  if (s->pos == s->window_length && refill(handle, *s) <= 0) return 0;
  *data = s->data + s->pos;
  // At most a read block at a time, though a worker's block is larger: the
  // search makes several passes over a view, and they stay in the cache.
  return std::min(s->window_length - s->pos, read_block);
}

void dos_consume(std::uint16_t handle, std::size_t n) {
  if (handle >= handles.size()) return;
  HandleState& s = handles[handle];
  s.pos += std::min(n, s.window_length - s.pos);
}

void drop_noted_entry() {
  if (noted.fd >= 0) host.close(noted.fd);
  noted.fd = -1;
  noted.valid = false;
}

void dos_note_found(std::string_view host_path, const struct stat& st, FoundAs how,
                    int opened_fd) {
  if (noted.fd >= 0 && noted.fd != opened_fd) host.close(noted.fd);
  noted.valid = true;
  noted.path.assign(host_path);
  noted.st = st;
  noted.how = how;
  noted.fd = opened_fd;
}

void dos_note_output(std::uint16_t handle) {
  io_status = 0;
  struct stat st;
  output_file = OutputFile{};
  if (host.fstat(handle, &st) != 0) {
    set_error_from_errno();
    return;
  }
  output_file.regular = S_ISREG(st.st_mode);
  output_file.device = st.st_dev;
  output_file.inode = st.st_ino;
}

void dos_guard_output(bool on) { output_file.guarded = on; }

void reset_dos_state() {
  reset_write_state();
  for (std::size_t h = 0; h < handles.size(); ++h)
    stop_prefetch(static_cast<std::uint16_t>(h), handles[h]);
  drop_noted_entry();
  output_file = OutputFile{};
  handles.clear();
  for (ReadBuffer& b : spare_buffers) b.reset();
  io_status = 0;
  switch_character = '-';
  path_separator = '/';
  reset_find_state();
}

}  // namespace litseek
