// The DOS handles: open, close, read and seek (3Dh, 3Eh, 3Fh, 42h), device
// information (44h) and the window's view, over the host table and
// nothing else; the reads beneath them are dos_window.cc's. Results
// follow DOS: on failure io_status holds the DOS error code and the result
// is 0.
//
// It owns the table of handle states (one per host descriptor the program
// reads or has been given) and the standard output file the output guard
// compares against; the open takes what the directory search has just found
// by the name (found_entry.cc). Invariants: a handle's window
// [window_start, window_start + window_length) is the stretch of its data
// that data[] holds, and pos lies within it; window_start + pos is the DOS
// position. A handle the program was given gets its host offset put back
// to that position before the process ends (restore_host_offsets).
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/handle_state.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "base/crlf.h"

namespace litseek {

std::vector<HandleState> handles;
BlockTallyFn block_tally_fn = nullptr;
const void* block_tally_search = nullptr;

namespace {

// Standard output's file, when it is a regular file, and whether files that
// are that same file give no data now.
struct OutputFile {
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool guarded = false;
};
OutputFile output_file;

// The descriptor of the handle closed last over a file read ahead, kept
// open (-1: none): a copy of the placeholder, which no read reaches. Its
// number is the lowest free one, as when it was had: every lower one was
// taken then and none has been closed since (closes_seen is what tells),
// and the program opens nothing while it is kept. The next handle over a
// file read ahead takes it: a copy and a close fewer a file of a walk.
int parked = -1;
// Closes of the program's descriptors, and the count when each handle over
// a file read ahead was had.
std::uint64_t closes_seen = 0;
std::vector<std::uint64_t> closes_at_handle;

void release_parked() {
  if (parked < 0) return;
  const int fd = parked;
  parked = -1;
  ++closes_seen;
  host.close(fd);
}

}  // namespace

void descriptor_opening() { release_parked(); }

int close_descriptor(int fd) {
  release_parked();
  ++closes_seen;
  return host.close(fd);
}

bool is_output_file(const struct stat& st) {
  return output_file.regular && S_ISREG(st.st_mode) && st.st_dev == output_file.device &&
         st.st_ino == output_file.inode;
}

namespace {

void describe(HandleState& s, std::uint16_t handle, const struct stat& st) {
  s.known = true;
  s.regular = S_ISREG(st.st_mode);
  s.seekable = s.regular || S_ISBLK(st.st_mode);
  s.character_device = S_ISCHR(st.st_mode);
  s.tty = s.character_device && host.isatty(handle) == 1;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.output_own = is_output_file(st);
}

// A handle the program was given (standard input) may be shared with the
// commands that follow: its host offset goes back to the DOS position.
void restore_host_offset(std::uint16_t handle, HandleState& s) {
  if (s.known && s.seekable && s.moved && !s.opened_here)
    host.lseek(handle, static_cast<off_t>(s.window_start + s.pos), SEEK_SET);
}

}  // namespace

bool is_guarded_output(const HandleState& s) { return output_file.guarded && s.output_own; }

void set_error_from_errno() { io_status = dos_error_from_errno(errno); }

namespace {

// A handle's state made, on its first use: nullptr for a bad handle.
[[gnu::noinline]] HandleState* first_state_for(std::uint16_t handle) {
  // A handle closed already is asked about as the host knows it: closed.
  if (handle == parked) release_parked();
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

}  // namespace

// The state of a handle, made on first use; nullptr for a bad handle. A
// known one costs a look (the making apart: a frame that holds a status
// record was half of every call's cost).
HandleState* state_for(std::uint16_t handle) {
  if (handle != parked && handle < handles.size() && handles[handle].known) return &handles[handle];
  return first_state_for(handle);
}

// Waits for a descriptor left in non-blocking mode by someone else.
void wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  host.poll(&p, 1, -1);
}

bool handle_writes_through(std::uint16_t handle) {
  const HandleState* s = state_for(handle);
  return s == nullptr || s->character_device;
}

void restore_host_offsets() {
  for (std::size_t h = 0; h < handles.size(); ++h)
    restore_host_offset(static_cast<std::uint16_t>(h), handles[h]);
}

namespace {

// The state of a handle just opened on fd, fresh: described by st when
// there is one (a new open starts at 0), else left unknown.
HandleState& fresh_state(int fd, const struct stat* st) {
  if (static_cast<std::size_t>(fd) >= handles.size()) handles.resize(fd + 1u);
  HandleState& s = handles[fd];
  let_go_of_window(static_cast<std::uint16_t>(fd), s);
  keep_spare(s);
  reset_state(s);
  if (st != nullptr) {
    describe(s, static_cast<std::uint16_t>(fd), *st);
    s.opened_here = true;
    s.size_at_open = static_cast<std::uint64_t>(st->st_size);
  }
  return s;
}

// The handle over a file a worker has read whole: the number the open would
// have got, and a window that is the whole file.
std::uint16_t open_read_ahead(AheadHold f) {
  const int fd = parked >= 0 ? std::exchange(parked, -1) : ahead_handle_number();
  if (fd < 0) {
    set_error_from_errno();
    return 0;
  }
  if (static_cast<std::size_t>(fd) >= closes_at_handle.size()) closes_at_handle.resize(fd + 1u);
  closes_at_handle[fd] = closes_seen;
  HandleState& s = fresh_state(fd, &f->st);
  s.source = WindowSource::whole_file;
  s.at_end = true;
  // Standard output's own file gives no data while guarded (see refill).
  s.whole_length = is_guarded_output(s) ? 0 : f->length;
  s.data = const_cast<unsigned char*>(f->bytes);
  s.window_length = s.whole_length;
  s.ahead = std::move(f);
  return static_cast<std::uint16_t>(fd);
}

// Opens path for reading (follow: a link there is followed); -1 and
// io_status set on failure.
int open_by_name(const std::string& path, bool follow) {
  descriptor_opening();
  const int fd = follow ? host.open_read(path.c_str()) : host.open_read_nofollow(path.c_str());
  if (fd < 0) {
    set_error_from_errno();
    // A name whose directory part does not exist is a path not found.
    std::size_t slash = path.rfind('/');
    struct stat parent;
    if (io_status == dos_error::file_not_found && slash != std::string::npos && slash > 0 &&
        host.stat(path.substr(0, slash).c_str(), &parent) != 0)
      io_status = dos_error::path_not_found;
  }
  return fd;
}

// The handle over fd, just opened: st describes the file (nullptr: the
// host could not); a directory does not open (5).
std::uint16_t open_handle(int fd, const struct stat* st) {
  if (st != nullptr && S_ISDIR(st->st_mode)) {
    close_descriptor(fd);
    io_status = dos_error::access_denied;
    return 0;
  }
  const HandleState& s = fresh_state(fd, st);
  // Reads from anything but a file could block: O_NONBLOCK goes again.
  if (!s.seekable) host.set_blocking(fd);
  return static_cast<std::uint16_t>(fd);
}

// The open of an entry the search opened (the descriptor it opened the
// entry on, described by its own status) or a worker read ahead: no host
// path is wanted. What is taken is taken out, and the record dropped,
// before the handle is made.
std::uint16_t open_taken(FoundEntry& found) {
  if (found.kind == FoundKind::read_ahead) {
    AheadHold ahead = std::move(found.ahead);
    drop_found_entry();
    return open_read_ahead(std::move(ahead));
  }
  const int fd = found.release_fd();
  const struct stat st = found.st;
  drop_found_entry();
  return open_handle(fd, &st);
}

}  // namespace

std::uint16_t dos_open(const BoundedString& name, std::uint8_t /*access*/) {
  collected_writes_tick(false);
  // A file argument, found by the very DOS name get attributes looked at:
  // its descriptor or worker's read is taken without the host path formed
  // again. Every other case goes the way below.
  if (FoundEntry* typed = found_entry_typed(bounded_view(name)); typed != nullptr) {
    io_status = 0;  // as the name's host path, formed again, would leave it
    if (typed->kind == FoundKind::opened || typed->kind == FoundKind::read_ahead)
      return open_taken(*typed);
  }
  std::string path;
  io_status = dos_host_name(bounded_view(name), &path);
  if (io_status != 0) {
    drop_found_entry();
    return 0;
  }
  // What the directory search has just found by this very name, if it has;
  // what the open takes of it is taken out, and the record dropped, before
  // the host is asked anything.
  FoundEntry* found = found_entry_for(path);
  switch (found != nullptr ? found->kind : FoundKind::none) {
    case FoundKind::directory:
      // A directory does not open: DOS gives 5 without asking the host.
      drop_found_entry();
      io_status = dos_error::access_denied;
      return 0;
    case FoundKind::read_ahead:
    case FoundKind::opened:
      return open_taken(*found);
    // A regular file is described as the search found it: that is what is
    // opened, but for a race with another program, which at worst puts a
    // FIFO or a directory there; its first read then gives nothing or
    // fails, and the entry counts as found and gives no line, as an
    // unopenable one does.
    case FoundKind::own_file: {
      // Opened only as a file of its own: were it swapped for a link since
      // (to /dev/zero, say), the open fails.
      const struct stat st = found->st;
      drop_found_entry();
      const int fd = open_by_name(path, false);
      return fd < 0 ? 0 : open_handle(fd, &st);
    }
    case FoundKind::named_file: {
      const struct stat st = found->st;
      drop_found_entry();
      const int fd = open_by_name(path, true);
      return fd < 0 ? 0 : open_handle(fd, &st);
    }
    case FoundKind::through_link: {
      // The link's target may have changed since: one that leads elsewhere
      // now (a device, a FIFO) is no longer what the search handed on.
      drop_found_entry();
      const int fd = open_by_name(path, true);
      if (fd < 0) return 0;
      struct stat st;
      if (host.fstat(fd, &st) != 0) return open_handle(fd, nullptr);
      if (!S_ISREG(st.st_mode)) {
        close_descriptor(fd);
        io_status = dos_error::access_denied;
        return 0;
      }
      return open_handle(fd, &st);
    }
    case FoundKind::looked_at:
    case FoundKind::none:
      break;
  }
  // Nothing found by this name: a descriptor get attributes kept is closed
  // first, so that this open gets the number it would.
  drop_found_entry();
  const int fd = open_by_name(path, true);
  if (fd < 0) return 0;
  struct stat st;
  return open_handle(fd, host.fstat(fd, &st) == 0 ? &st : nullptr);
}

void dos_close(std::uint16_t handle) {
  close_collected_writes(handle);
  io_status = 0;
  // A handle closed already: its close fails as the host's does.
  if (handle == parked) release_parked();
  bool park = false;
  if (handle < handles.size()) {
    HandleState& s = handles[handle];
    // Kept where its number is still the lowest free one once closed.
    park = parked < 0 && s.known && s.source == WindowSource::whole_file &&
           handle < closes_at_handle.size() && closes_at_handle[handle] == closes_seen;
    let_go_of_window(handle, s);
    restore_host_offset(handle, s);
    keep_spare(s);
    reset_state(s);
  }
  if (park) {
    parked = handle;
    return;
  }
  if (close_descriptor(handle) != 0) set_error_from_errno();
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

namespace {

// Any seek but the look at the position.
[[gnu::noinline]] std::uint64_t seek_handle(std::uint16_t handle, std::int64_t offset, int whence) {
  HandleState* s = state_for(handle);
  if (s == nullptr) return 0;
  std::int64_t current = static_cast<std::int64_t>(s->window_start + s->pos);
  std::int64_t target;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = current + offset;
  } else if (whence == 2 && s->source == WindowSource::whole_file) {
    target = static_cast<std::int64_t>(s->whole_length) + offset;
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
  if (s->source == WindowSource::whole_file) {
    // Within the file the window is the file; past its end, empty there.
    const bool inside = t <= s->whole_length;
    s->window_start = inside ? 0 : t;
    s->window_length = inside ? s->whole_length : 0;
    s->pos = inside ? static_cast<std::size_t>(t) : 0;
    return t;
  }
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
  let_go_of_window(handle, *s);
  if (host.lseek(handle, static_cast<off_t>(t), SEEK_SET) < 0) {
    set_error_from_errno();
    return 0;
  }
  s->offset_behind = false;
  s->moved = true;
  s->read_error = 0;  // the read that failed was of another place
  s->window_start = t;
  s->window_length = 0;
  s->pos = 0;
  return t;
}

}  // namespace

std::uint64_t dos_seek(std::uint16_t handle, std::int64_t offset, int whence) {
  collected_writes_tick(true);
  io_status = 0;
  if (whence != 1 || offset != 0) return seek_handle(handle, offset, whence);
  // The position, asked for at every file's start: the window stays.
  const HandleState* s = state_for(handle);
  return s != nullptr ? s->window_start + s->pos : 0;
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
  if (s->pos == s->window_length) {
    if (refill(handle, *s) <= 0) return 0;
  } else if (worth_top_up(*s)) {
    top_up(handle, *s);  // a failure is the next refill's
  }
  *data = s->data + s->pos;
  s->viewed = true;
  s->view_at = s->window_start + s->pos;
  // At most a read block at a time, though a worker's block is larger: the
  // search makes several passes over a view, and they stay in the cache.
  return std::min(s->window_length - s->pos, read_block);
}

BlockGrid grid_after_window(const HandleState& s) {
  BlockGrid grid;
  if (!s.viewed || s.view_at < s.window_start || s.view_at > s.window_start + s.window_length)
    return grid;
  // The last line start after the view's start, or that start (a piece
  // start of the line that runs on past the window).
  const std::size_t from = static_cast<std::size_t>(s.view_at - s.window_start);
  const std::size_t last = after_last_crlf(s.data, from, s.window_length);
  grid.known = true;
  grid.origin = static_cast<std::int64_t>(last) - static_cast<std::int64_t>(s.window_length);
  grid.after_cr = s.window_length > 0 && s.data[s.window_length - 1] == cr;
  return grid;
}

void dos_tally_blocks(BlockTallyFn fn, const void* search) {
  if (block_tally_fn != nullptr) ring_tallies_end();
  ahead_tallies_end();
  block_tally_fn = fn;
  block_tally_search = fn != nullptr ? search : nullptr;
}

bool dos_block_tally(std::uint16_t handle, BlockTally* t) {
  collected_writes_tick(true);
  io_status = 0;
  if (handle >= handles.size()) return false;
  const HandleState& s = handles[handle];
  // A ring block's tally, or a whole file's made where a worker read it.
  const bool whole = s.source == WindowSource::whole_file && s.ahead;
  const BlockTally* tally = whole ? &s.ahead->tally : s.source == WindowSource::ring_block ? &s.tally : nullptr;
  if (tally == nullptr || !tally->ok || s.pos != tally->from || tally->to > s.window_length) return false;
  *t = *tally;
  t->to = static_cast<std::uint32_t>(tally->to - s.pos);
  t->list = whole ? tally->list : s.tally_list;
  t->data = s.data + s.pos;
  return true;
}

bool dos_view_is_last(std::uint16_t handle) {
  if (handle >= handles.size()) return false;
  const HandleState& s = handles[handle];
  if (!s.viewed || s.window_start + s.pos != s.view_at || s.window_length - s.pos > read_block)
    return false;
  return s.source == WindowSource::whole_file || (s.at_end && s.read_error == 0);
}

void dos_consume(std::uint16_t handle, std::size_t n) {
  if (handle >= handles.size()) return;
  HandleState& s = handles[handle];
  s.pos += std::min(n, s.window_length - s.pos);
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
  release_parked();
  closes_at_handle.clear();
  reset_write_state();
  for (std::size_t h = 0; h < handles.size(); ++h)
    let_go_of_window(static_cast<std::uint16_t>(h), handles[h]);
  drop_found_entry();
  output_file = OutputFile{};
  handles.clear();
  reset_spare_buffers();
  reset_ahead_state();
  reset_workers();
  block_tally_fn = nullptr;
  block_tally_search = nullptr;
  io_status = 0;
  switch_character = '-';
  path_separator = '/';
  reset_find_state();
}

}  // namespace litseek
