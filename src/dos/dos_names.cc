// Names and error codes: the one rule by which a DOS name becomes a host
// path, the host's errno read as the DOS error code, and the status word
// every service sets.
#include <algorithm>
#include <cerrno>

#include "dos/dos.h"

namespace litseek {

std::uint16_t io_status = 0;

std::uint16_t dos_error_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return dos_error::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_error::path_not_found;
    case EMFILE:
    case ENFILE:
      return dos_error::too_many_open_files;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return dos_error::access_denied;
    case EBADF:
      return dos_error::invalid_handle;
    case ENOMEM:
      return dos_error::not_enough_memory;
    case ESPIPE:
    case EINVAL:
    case EOVERFLOW:
      return dos_error::seek_error;
    case EPIPE:
      return dos_error::write_fault;
    case EIO:
      return dos_error::read_fault;
    default:
      return dos_error::general_failure;
  }
}

std::uint16_t dos_host_name(std::string_view name, std::string* host_path) {
  if (name.size() > bounded_capacity) name = name.substr(0, bounded_capacity);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.find('\0') != std::string_view::npos) return dos_error::file_not_found;
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    if (path[0] != 'c' && path[0] != 'C') return dos_error::invalid_drive;
    path.erase(0, 2);
    if (path.empty()) path.assign(1, '.');
  }
  if (path.empty()) return dos_error::file_not_found;
  *host_path = std::move(path);
  return 0;
}

}  // namespace litseek
