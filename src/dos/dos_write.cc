// The DOS write (40h): every byte handed over goes to the host, in as many
// host writes as it takes. A handle left non-blocking by a parent is waited
// for, never dropped from; a full disk is a short count without an error,
// as on DOS.
#include <poll.h>

#include <cerrno>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

std::size_t dos_write(std::uint16_t handle, const void* buffer, std::size_t n) {
  io_status = 0;
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  if (n == 0) {
    // A write of nothing still checks the handle, as DOS does.
    if (host.write(handle, in, 0) < 0) io_status = dos_error_from_errno(errno);
    return 0;
  }
  while (done < n) {
    ssize_t put = host.write(handle, in + done, n - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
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

}  // namespace litseek
