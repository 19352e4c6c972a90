#include "io/file_table.h"

#include <cstring>

#include "dos/arena.h"
#include "dos/dos.h"

namespace litseek {

FileEntry file_table[file_table_size];
FileNumber std_in = 0;
FileNumber std_out = 1;
FileNumber std_err = 2;

std::uint16_t fileclass(std::uint16_t handle) {
  std::uint16_t info = dos_device_info(handle);
  if (io_status != 0 || (info & 0x80) == 0) return 0;
  if (info & 0x02) return 2;
  if (info & 0x01) return 1;
  return 4;
}

bool give_buffer_block(FileNumber f) {
  auto* block = static_cast<unsigned char*>(arena_try_alloc(block_size));
  if (block == nullptr) return false;
  FileEntry& e = file_table[f];
  e.block = block;
  e.data = block + reserve_size;
  e.position = e.data;
  e.count = (e.mode & mode_writable) ? data_size : 0;
  e.mode |= mode_buffered;
  return true;
}

void reset_file_table_state() {
  std::memset(file_table, 0, sizeof file_table);
  std_in = 0;
  std_out = 1;
  std_err = 2;
}

}  // namespace litseek
