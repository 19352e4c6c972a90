#pragma once
#include <cstddef>
#include <cstdint>

namespace litseek {

// A file is named by its DOS handle number, 0 to 25; 26 names no file and is
// what a failed fopen returns.
using FileNumber = std::uint16_t;
inline constexpr FileNumber file_table_size = 26;
inline constexpr FileNumber no_file = 26;

// Mode flags of an entry; an entry with none is not in use.
inline constexpr std::uint8_t mode_buffered = 1;
inline constexpr std::uint8_t mode_readable = 2;
inline constexpr std::uint8_t mode_writable = 4;
inline constexpr std::uint8_t mode_end_of_data = 8;

// A buffer block: a 10-byte push-back reserve, then the 512-byte data buffer.
inline constexpr std::size_t block_size = 522;
inline constexpr std::size_t reserve_size = 10;
inline constexpr std::size_t data_size = 512;

struct FileEntry {
  std::uint8_t handle;
  std::uint8_t mode;
  unsigned char* block;     // from the arena; only when buffered
  unsigned char* data;      // block + 10
  unsigned char* position;  // reading: next unconsumed byte; writing: next free byte
  std::uint16_t count;      // reading: bytes buffered from position on; writing: free space
};

extern FileEntry file_table[file_table_size];

// The three standard files, open for the whole run.
extern FileNumber std_in;   // 0
extern FileNumber std_out;  // 1
extern FileNumber std_err;  // 2

// Device class of a handle. A handle DOS cannot describe counts as a file.
inline constexpr std::uint16_t class_disk_file = 0;
inline constexpr std::uint16_t class_console_input = 1;
inline constexpr std::uint16_t class_console_output = 2;
inline constexpr std::uint16_t class_other_device = 4;
std::uint16_t fileclass(std::uint16_t handle);
inline bool is_console(std::uint16_t device_class) {
  return device_class == class_console_input || device_class == class_console_output;
}

// Gives entry f a 522-byte block with an empty buffer (count 0 when only
// readable, 512 when writable). False, and nothing changed, when the arena
// has no block.
bool give_buffer_block(FileNumber f);

// Every entry not in use; the blocks are forgotten with the arena.
void reset_file_table_state();

}  // namespace litseek
