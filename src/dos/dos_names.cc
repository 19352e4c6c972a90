// Names and error codes: the one rule by which a DOS name becomes a host
// path, the host's errno read as the DOS error code, and the status word
// every service sets.
#include <cerrno>
#include <cstring>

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
  if (name.empty()) return dos_error::file_not_found;
  if (std::memchr(name.data(), '\0', name.size()) != nullptr) return dos_error::file_not_found;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    if (name[0] != 'c' && name[0] != 'C') return dos_error::invalid_drive;
    name.remove_prefix(2);
    if (name.empty()) name = ".";
  }
  host_path->assign(name.data(), name.size());
  for (char& c : *host_path)
    if (c == '\\') c = '/';
  return 0;
}

}  // namespace litseek
