/*
 * Keeps the table of open files, indexed by DOS handle number, sorts handles into device classes
 * and gives entries their buffers from the arena.
 */
#include "io/file_table.h"

#include <cstring>

#include "dos/arena.h"
#include "dos/dos.h"

namespace litseek {

FileEntry file_table[file_table_size];
FileNumber std_in = 0;
FileNumber std_out = 1;
FileNumber std_err = 2;

// Device information: bit 7 a device, then bit 1 console output, bit 0
// console input.
std::uint16_t fileclass(std::uint16_t handle) {
  std::uint16_t info = dos_device_info(handle);
  if (io_status != 0 || (info & 0x80) == 0) return class_disk_file;
  // Output is tested first, so a device with both low bits set (0x83) is classed as console
  // output.
  if (info & 0x02) return class_console_output;
  if (info & 0x01) return class_console_input;
  return class_other_device;
}

bool give_buffer_block(FileNumber f) {
  auto* block = static_cast<unsigned char*>(arena_try_alloc(block_size));
  if (block == nullptr) return false;
  FileEntry& e = file_table[f];
  e.block = block;
  e.data = block + reserve_size;
  // Starting at data, not block, leaves fungetc ten bytes to step back into before anything is
  // consumed.
  e.position = e.data;
  e.count = (e.mode & mode_writable) ? data_size : 0;
  e.mode |= mode_buffered;
  return true;
}

void reset_file_table_state() {
  // Zeroing makes every mode 0, which filepos and fclose reject as an invalid handle.
  std::memset(file_table, 0, sizeof file_table);
  std_in = 0;
  std_out = 1;
  std_err = 2;
}

}  // namespace litseek
