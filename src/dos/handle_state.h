#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "dos/dos.h"
#include "dos/gate_internal.h"

// The table of handle states that the files of the DOS machine's handles
// share (dos_handles.cc: the services; dos_window.cc: the reads beneath
// them). Nothing above src/dos/ includes this.

namespace litseek {

// The window: a file is read from the host in blocks of 128 KiB, so a DOS
// read of 512 bytes costs a copy, not a system call. Handles the host cannot
// seek keep the last 32 KiB they delivered in front of the new bytes, which
// is what a seek back over delivered bytes (the unbuffered reader seeks back
// at most one line) can reach.
constexpr std::size_t read_block = 128 * 1024;
constexpr std::size_t history = 32 * 1024;

// Read buffers are page-aligned: the host copies into an aligned buffer at
// several times the speed of one that starts 16 bytes into a page.

// Where a handle's window lies.
enum class WindowSource : std::uint8_t {
  buffer,      // the handle's own buffer, filled by host reads
  ring_block,  // a block of the ring (block_ring.cc), while the handle is on it
  whole_file,  // every byte of the file, read ahead by a worker (files_ahead.cc):
               // the host is never read, and the window is the file's
               // whole_length bytes (or, after a seek past them, empty there)
  mapped,      // a stretch of map_block bytes of the file, mapped (from the
               // window's start to the stretch's end); the host offset is
               // left behind meanwhile
};

struct HandleState {
  bool known = false;
  bool opened_here = false;  // by dos_open: nobody else shares its offset
  bool seekable = false;     // a regular file or block device
  bool regular = false;
  bool character_device = false;
  bool tty = false;          // LF from the terminal becomes CR LF
  bool moved = false;        // read or sought through the gate: host offset differs
  bool at_end = false;       // a file's (or terminal's) last read found its end
  int read_error = 0;        // a top-up's failed read, for the next refill to give
  std::uint64_t size_at_open = 0;  // of a regular file opened here; 0: unknown
  dev_t device = 0;          // which file it is, for the output guard
  ino_t inode = 0;
  bool output_own = false;   // standard output's own file
  ReadBuffer buffer;
  std::size_t capacity = 0;
  // The window: data[0..window_length) holds the bytes from window_start
  // on, where source says.
  WindowSource source = WindowSource::buffer;
  unsigned char* data = nullptr;
  std::uint64_t window_start = 0;  // position of data[0] in the data
  std::size_t window_length = 0;   // bytes of data
  std::size_t pos = 0;             // next byte to deliver, within the window
  bool on_ring = false;            // the ring reads ahead for it (a stretch is on)
  bool ring_tried = false;
  BlockTally tally;                // of the ring block the window is
  const TalliedLine* tally_list = nullptr;
  bool viewed = false;             // dos_read_view was asked, at view_at
  std::uint64_t view_at = 0;       // a piece start, so (see BlockGrid)
  std::size_t whole_length = 0;    // of a whole file
  const unsigned char* map = nullptr;  // the stretch mapped, map_block bytes
  bool map_refused = false;        // no more stretches mapped: one was refused or cut short
  bool offset_behind = false;      // the host offset is not the window's end: seek first
  AheadHold ahead;                 // the worker's buffer a whole file is in
};

// One per host descriptor the program reads or has been given.
extern std::vector<HandleState> handles;

// A state as new, made in place: cheaper than the assignment of a new one,
// which builds it apart and moves each member over.
inline void reset_state(HandleState& s) {
  s.~HandleState();
  ::new (&s) HandleState();
}

// The function the ring's workers put each block of a large file
// through (dos_tally_blocks), or nullptr, and the search it is given.
extern BlockTallyFn block_tally_fn;
extern const void* block_tally_search;

// dos_handles.cc: the grid of the bytes after the window (for the ring's
// first block), from the last view's start where it lies in the window.
BlockGrid grid_after_window(const HandleState& s);

// dos_handles.cc: a handle's state, made on first use (nullptr for a bad
// handle); the output guard's test; io_status from errno.
HandleState* state_for(std::uint16_t handle);
bool is_guarded_output(const HandleState& s);
void set_error_from_errno();

// dos_window.cc: refills an exhausted window (>0 bytes added, 0 at the
// end of the data, -1 on an error, io_status set); the end of a file whose
// size the system gives as 0, found by reading to it; a closed handle's
// buffer kept for the next; a handle's stretch of the ring let go.
ssize_t refill(std::uint16_t handle, HandleState& s);
// dos_window.cc: a window topped up: the bytes from pos on, fewer than
// top_up_below of them, moved to end at that offset of the buffer (a page
// boundary), and what one host read gives after them (>0 bytes added, 0 at
// the end of the data, -1 on an error, which the window's next refill
// gives, once the bytes it still holds are read). Worth it for a window of
// the handle's own buffer over a seekable file whose end it has not met,
// and not where the ring may take the file's next stretch: a whole-buffer
// search that reads 128 KiB views then finds a complete piece in each,
// where the last bytes of a window, the start of a piece that runs on past
// it (in LF text and binary bytes, most of 1024 bytes), went through the
// line reader's 512-byte stream.
inline constexpr std::size_t top_up_below = 4096;
bool worth_top_up(const HandleState& s);
ssize_t top_up(std::uint16_t handle, HandleState& s);
bool end_by_reading(std::uint16_t handle, HandleState& s, std::uint64_t* end);
void keep_spare(HandleState& s);
// dos_window.cc: a read buffer for a file's handle held spare, for the
// workers' memory to come after it: files read ahead leave the program's
// handles without one, and where the workers' buffers took the last room,
// the first file the program then reads itself would fail as unreadable.
// False where there is no room for it.
bool hold_spare_read_buffer();
void leave_ring(std::uint16_t handle, HandleState& s);
// dos_window.cc: the ring let go, and a stretch the window maps given back,
// for a close, an open over the handle, a seek outside the window and a
// reset: nothing the window was on is kept.
void let_go_of_window(std::uint16_t handle, HandleState& s);
void reset_spare_buffers();

}  // namespace litseek
