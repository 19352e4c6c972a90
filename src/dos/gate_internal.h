#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

// What the files of the DOS machine share among themselves; nothing above
// src/dos/ includes this.

namespace litseek {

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
};
bool prefetch_start(int fd, std::uint64_t from, std::uint64_t to);
PrefetchBlock prefetch_next(int fd);
void prefetch_release(int fd);
void prefetch_stop(int fd);
unsigned prefetch_workers();  // 0 on one processor or with LITSEEK_THREADS=1

// How the directory search came by the status it notes.
enum class FoundAs : std::uint8_t {
  itself,        // the entry's own status (lstat): not a link
  through_link,  // a link's target, followed (stat after lstat)
  by_name,       // an exact name, followed if it is a link (stat)
};
// Told by the directory search what it found at host_path, so that an open
// of that very name that follows at once needs not ask the host again.
// opened_fd: a descriptor the search has opened the entry on already (st is
// then its own status); that open takes it, and any other call of the
// directory services, or an open of another name, closes it first.
void dos_note_found(std::string_view host_path, const struct stat& st, FoundAs how,
                    int opened_fd = -1);
void drop_noted_entry();

}  // namespace litseek
