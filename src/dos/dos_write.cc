// The DOS write (40h): every byte handed over goes to the host. A handle
// left non-blocking by a parent is waited for, never dropped from; a full
// disk is a short count without an error, as on DOS.
//
// Write-behind: the blocks written to a handle that the output stream
// buffers (dos_collect_writes), when it is a file, pipe, FIFO or socket, are
// collected here into one host write of up to 64 KiB. Each DOS write still
// takes its whole block at once; the collected bytes go out
// - when 64 KiB are collected;
// - before a write to any other handle, or one written through, so the
//   order of the bytes on a shared standard output and error output is the
//   order of the DOS writes;
// - before a read that can wait (a pipe, a terminal, a FIFO), at the close
//   of the handle, and when the process ends;
// - at the first gate call once they have waited 100 ms, so a slow run
//   still shows its lines as it goes;
// - from the Ctrl-Break hook: the bytes collected and not yet handed to a
//   host write (none at all while a host write of them is under way, which
//   would otherwise leave a hole in the output).
// Invariant: bytes [0, collected_length) of `collected` belong to
// collect_handle and have been accepted from DOS writes; a host write of
// them is under way exactly while `flushing` is set.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

bool dos_write_behind_enabled = true;

namespace {

constexpr std::size_t collect_capacity = 64 * 1024;
constexpr std::uint64_t longest_wait_ns = 100'000'000;
// The gate calls that mostly copy memory look at the clock every so often.
constexpr unsigned cheap_calls_per_look = 64;

alignas(64) unsigned char collected[collect_capacity];
std::atomic<std::size_t> collected_length{0};
std::atomic<bool> flushing{false};
std::atomic<int> collect_handle{-1};
std::uint64_t first_collected_ns = 0;
unsigned cheap_calls = 0;
// The handles the output stream buffers and that may collect (bit per
// handle; DOS handles are 0 to 25).
std::uint32_t collecting = 0;

std::uint64_t now_ns() { return host.clock_ns(); }

// Every byte to the host, or as many as a full disk takes; io_status set.
std::size_t write_out(std::uint16_t handle, const unsigned char* in, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = host.write(handle, in + done, n - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    // A standard output a parent left non-blocking: its bytes are never
    // dropped, the write waits until it can go on.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(handle, POLLOUT);
      continue;
    }
    // A full disk is a short count without an error, as on DOS.
    if (put == 0 || errno == ENOSPC || errno == EDQUOT) break;
    if (done == 0) io_status = errno == EIO ? dos_error::write_fault : dos_error_from_errno(errno);
    break;
  }
  return done;
}

bool collects(std::uint16_t handle) {
  return dos_write_behind_enabled && handle < 32 && (collecting >> handle & 1u) != 0;
}

}  // namespace

void flush_collected_writes() {
  const std::size_t n = collected_length.load();
  if (n == 0) return;
  // What the caller's own call set stays: a late failure of collected bytes
  // is lost in silence, as a failed write of the output stream is.
  const std::uint16_t status = io_status;
  flushing.store(true);
  write_out(static_cast<std::uint16_t>(collect_handle.load()), collected, n);
  collected_length.store(0);
  flushing.store(false);
  io_status = status;
}

void collected_writes_tick(bool cheap) {
  if (collected_length.load() == 0) return;
  if (cheap && ++cheap_calls % cheap_calls_per_look != 0) return;
  if (now_ns() - first_collected_ns >= longest_wait_ns) flush_collected_writes();
}

void flush_collected_writes_on_break() {
  if (flushing.load()) return;
  const std::size_t n = collected_length.load();
  const int handle = collect_handle.load();
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = host.write(handle, collected + done, n - done);  // async-signal-safe
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else {
      break;
    }
  }
  collected_length.store(0);
}

void dos_collect_writes(std::uint16_t handle, bool on) {
  io_status = 0;
  if (handle >= 32) return;
  if (!on) return close_collected_writes(handle);
  // Terminals and other character devices are written through.
  if (!handle_writes_through(handle)) collecting |= 1u << handle;
}

void close_collected_writes(std::uint16_t handle) {
  if (collect_handle.load() == handle) flush_collected_writes();
  if (handle < 32) collecting &= ~(1u << handle);
}

std::size_t dos_write(std::uint16_t handle, const void* buffer, std::size_t n) {
  io_status = 0;
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  if (n > 0 && collects(handle)) {
    if (collect_handle.load() != handle) {
      flush_collected_writes();
      collect_handle.store(handle);
    }
    if (collected_length.load() + n > collect_capacity) flush_collected_writes();
    if (n >= collect_capacity) return write_out(handle, in, n);
    const std::size_t at = collected_length.load();
    if (at == 0) first_collected_ns = now_ns();
    std::memcpy(collected + at, in, n);
    collected_length.store(at + n);
    if (at + n == collect_capacity) {
      flush_collected_writes();
    } else {
      collected_writes_tick(true);
    }
    return n;
  }
  flush_collected_writes();
  if (n == 0) {
    // A write of nothing still checks the handle, as DOS does.
    if (host.write(handle, in, 0) < 0) io_status = dos_error_from_errno(errno);
    return 0;
  }
  return write_out(handle, in, n);
}

void reset_write_state() {
  collected_length.store(0);
  flushing.store(false);
  collect_handle.store(-1);
  collecting = 0;
  cheap_calls = 0;
}

}  // namespace litseek
