#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_string.h"

namespace litseek {

// ---- Program-wide words that the DOS services and every floor above read.

// 0 after the last operation succeeded; otherwise the DOS error code of the
// failed call, or a code of the I/O layer (5, 6, 8, 21). Every call below
// sets it: 0 on success, the code on failure (results are then 0).
extern std::uint16_t io_status;
// The DOS switch character, read once at start by the driver, and the path
// separator derived from it ('/' for '-', otherwise '\').
extern char switch_character;
extern char path_separator;

// DOS error codes the gate hands back.
namespace dos_error {
inline constexpr std::uint16_t invalid_function = 1;
inline constexpr std::uint16_t file_not_found = 2;
inline constexpr std::uint16_t path_not_found = 3;
inline constexpr std::uint16_t too_many_open_files = 4;
inline constexpr std::uint16_t access_denied = 5;
inline constexpr std::uint16_t invalid_handle = 6;
inline constexpr std::uint16_t not_enough_memory = 8;
inline constexpr std::uint16_t invalid_drive = 15;
inline constexpr std::uint16_t no_more_files = 18;
inline constexpr std::uint16_t seek_error = 25;
inline constexpr std::uint16_t write_fault = 29;
inline constexpr std::uint16_t read_fault = 30;
inline constexpr std::uint16_t general_failure = 31;
}  // namespace dos_error

// Maps a host errno to the DOS error code the program expects.
std::uint16_t dos_error_from_errno(int error);

// The one rule for every name handed to the host: the characters of the
// name (at most 100), trailing blanks removed, '\' read as '/', a leading
// "C:" (either case) read as the drive: "C:" alone is the current directory,
// "C:\..." the root. Gives 0 and the host path, or the DOS error: 15 for
// any other drive, 2 for an empty name or one holding a NUL byte.
std::uint16_t dos_host_name(std::string_view name, std::string* host_path);

// ---- The directory entry record that find first / find next fill.
// DOS's layout, but the name field holds a host name whole (255 bytes and
// its NUL); every other field keeps its offset and size.
#pragma pack(push, 1)
struct DirEntryRecord {
  std::uint8_t reserved[21];  // the state of the search, the gate's own
  std::uint8_t attributes;    // 0x01 read-only, 0x10 directory, 0x20 archive
  std::uint16_t time;         // last write, DOS packed form
  std::uint16_t date;
  std::uint32_t size;         // bytes, cut to 32 bits as DOS keeps it
  char name[256];             // NUL-terminated
};
#pragma pack(pop)
static_assert(offsetof(DirEntryRecord, attributes) == 21);
static_assert(offsetof(DirEntryRecord, time) == 22);
static_assert(offsetof(DirEntryRecord, date) == 24);
static_assert(offsetof(DirEntryRecord, size) == 26);
static_assert(offsetof(DirEntryRecord, name) == 30);

inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_hidden = 0x02;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;

// ---- What start-up records of the program segment prefix.
struct ProgramRecord {
  const char* tail = "";         // the command tail, never changed in a run
  std::size_t tail_length = 0;   // wide: a shell may pass 100,000 names
  const char* path = "";         // the program path, "" before DOS 3
};
extern ProgramRecord program_record;

// Forms the command tail from process arguments (argv[1..] of main) so that
// splitting it with the double quote as quote character yields exactly
// those arguments: one blank before each; an empty one as a single comma;
// one holding a blank, TAB, comma or double quote in double quotes with each
// double quote doubled; any other as it is.
std::string form_command_tail(const std::vector<std::string_view>& arguments);
// Appends one argument to a tail in that form.
void append_to_tail(std::string& tail, std::string_view argument);

// Records the process arguments for the program segment prefix services:
// the tail formed from argv[1..], and argv[0] as the program path.
void dos_record_process(int argc, char** argv);
std::string_view dos_command_tail();   // the formed tail
const char* dos_program_path();        // argv[0] as the host gave it

// Environment lookup by exact name: the value, or nullptr when no entry is
// that name followed directly by '='.
const char* dos_env_lookup(std::string_view name);

// ---- INT 21h services, one procedure each.
struct DosVersion {
  std::uint8_t major;
  std::uint8_t minor;
};
DosVersion dos_get_version();                                     // 30h
char dos_get_switch_char();                                       // 37h AL=0
// 3Dh: opens name for reading (access 0). A handle, or 0 on failure.
// Names follow the gate's one rule: every character of s (trailing blanks
// dropped), '\' read as '/', "C:" the current directory and "C:\" the root.
// A directory does not open (5); opening never blocks. A name the directory
// search has just found as a regular file of its own (not a link) opens only
// as that: a link put in its place since fails the open (3).
std::uint16_t dos_open(const BoundedString& name, std::uint8_t access);
void dos_close(std::uint16_t handle);                             // 3Eh
// 3Fh: reads up to n bytes. From a file, n unless the file ends first; from
// a pipe, what has arrived (at least one byte unless it ended); from a
// terminal, up to the end of the typed line (LF, delivered as CR LF), the end
// of the input or n bytes, whichever comes first. A file ends at a read that
// gives nothing or would wait; a file whose size the system gives as 0
// (procfs) is read on until then.
std::size_t dos_read(std::uint16_t handle, void* buffer, std::size_t n);
// 40h: writes n bytes; the count written (short on a full disk), 0 on error.
// A handle that cannot take more at once (left non-blocking) is waited for.
std::size_t dos_write(std::uint16_t handle, const void* buffer, std::size_t n);
// The output stream tells the gate which handles it buffers: their 512-byte
// blocks may then be collected into larger host writes, when the handle is
// a file, pipe, FIFO or socket (never a terminal or another character
// device). Collected bytes go out before any write to another handle,
// before a read that can wait, at the handle's close, when the process
// ends, and once they have waited 100 ms. dos_write_behind_enabled false
// writes every block through (tests of the DOS-level writes).
void dos_collect_writes(std::uint16_t handle, bool on);
extern bool dos_write_behind_enabled;
// 42h: moves the position (whence 0 start, 1 current, 2 end); the new
// position, 0 on failure. Handles the host cannot seek keep their position
// here, and bytes already delivered (the last 32 KiB at least) can be read
// again by seeking back over them. The end of a file whose size the system
// gives as 0 is found by reading to it.
std::uint64_t dos_seek(std::uint16_t handle, std::int64_t offset, int whence);
std::uint16_t dos_get_attributes(const BoundedString& name);      // 43h AL=0
std::uint16_t dos_device_info(std::uint16_t handle);              // 44h AL=0
[[noreturn]] void dos_terminate(std::uint8_t status);             // 4Ch
void dos_set_dta(DirEntryRecord* record);                         // 1Ah

// At start-up: notes the file that handle (standard output) writes to, when
// it is a regular file. Then, while guarding is on, a file read through the
// gate that is that same file, by whatever name or link it was reached,
// gives no data: each line read would come back longer at its end, and the
// reading would never end. Only the status the gate holds for each handle
// is compared; no system call is made for it.
void dos_note_output(std::uint16_t handle);
void dos_guard_output(bool on);

// 4Eh / 4Fh: fill the record set by dos_set_dta. io_status 0 when an entry
// was found, else 18 (none left) or the error of the failed search.
void dos_find_first(const BoundedString& pattern, std::uint16_t attribute_mask);
void dos_find_next();

// This platform's own: the program says which names it will look at next
// (get attributes, find first, open), in that order; the gate may look them
// up and read the files among them ahead, on other processors.
// dos_expect_done ends a batch of them. What a look at a name then finds
// is what it would have found at the moment the name was read ahead.
void dos_expect_name(const BoundedString& name);
void dos_expect_done();

// 35h / 25h for the Ctrl-Break vector (SIGINT here).
using BreakHandler = void (*)(int);
// What the vector holds: the default action, the break ignored, or a
// handler of the program's.
inline constexpr int break_default = 0;
inline constexpr int break_ignored = 1;
inline constexpr int break_handled = 2;
struct BreakVector {
  int kind;  // break_default, break_ignored or break_handled
  BreakHandler handler;
};
BreakVector dos_get_break_vector();
void dos_set_break_vector(BreakVector vector);
// From inside the break hook: puts saved back and hands the break to it, as
// if the program had never hooked it (the default action ends the process).
void dos_chain_break(BreakVector saved);

// ---- The window's view, for a whole-buffer search. The bytes from the
// handle's position on that its window holds, at most 128 KiB of them:
// refills (one host read, or the next block of the ring's workers) when
// none are, then *data points at them and the count is returned (0 at the
// end of the data). The view stays valid until the next call on the handle.
// The caller's position is a piece start whenever it asks (see BlockGrid).
std::size_t dos_read_view(std::uint16_t handle, const unsigned char** data);
// Consumes n bytes of the view, as a read of n bytes would.
void dos_consume(std::uint16_t handle, std::size_t n);
// Whether the view just given holds the last bytes of the handle's data,
// known without a read: past them a read gives nothing and makes no
// system call (the file's end met by its last read, or a whole file read
// ahead).
bool dos_view_is_last(std::uint16_t handle);

// This platform's own: a tally of each block the ring's workers read of
// a large file, made in the worker right after the read by the program's
// function, which must read nothing but the block and what the search has
// prepared before the file was opened, and write nothing but *out and the
// list. The tally covers the block's complete pieces (its complete lines,
// each cut in pieces): from the first piece start in the block to the end
// of its last complete piece. For a run that prints, the selected pieces
// among them are listed, in order.
struct TalliedLine {
  std::uint32_t start;          // from the block's first byte
  std::uint16_t length;         // the piece's bytes, as the reader hands it out
  std::uint16_t at;             // where the match begins in the piece
  std::uint32_t pieces_before;  // line pieces from `from` to start
};
inline constexpr std::size_t tallied_lines_most = 16384;
struct BlockTally {
  bool ok = false;            // counted; false: the program looks for itself
  std::uint32_t from = 0;     // the first piece start in the block
  std::uint32_t to = 0;       // just after its last complete piece
  std::uint64_t lines = 0;    // the line pieces between them
  std::uint64_t selected = 0; // the lines among them the search selects
  std::uint32_t listed = 0;   // of them, in the list (a run that prints)
  // Given by dos_block_tally: the list, and the bytes from the position.
  const TalliedLine* list = nullptr;
  const unsigned char* data = nullptr;
};
// Where the pieces of the line at a block's first byte are cut, where the
// workers know it: the program's reads through dos_read_view begin at piece
// starts (a line's start, or a cut of it), and each block passes on to the
// next its last line start, or what it was given when it holds no CR LF.
struct BlockGrid {
  bool known = false;
  std::int64_t origin = 0;  // a piece start of that line, from the block's first byte (<= 0)
  bool after_cr = false;    // the byte before the block is a CR (a CR LF may span the two)
  // Guessed where the block before had not handed its own on: the blocks
  // between taken to hold no CR LF, as the one the guess is made from. The
  // search takes a tally only where it stands at the tally's first piece
  // start, from where the pieces are the data's own: a wrong guess costs
  // the search that block's tally, never a result.
  bool guessed = false;
};
// search: the program's prepared search, handed back as it was given (it
// must not change while blocks are read); list: room for tallied_lines_most
// lines; lines_end: just after the block's last CR LF, or 0 (the ring finds
// it for the next block's grid); grid: the block's, where known.
using BlockTallyFn = void (*)(const void* search, const unsigned char* data, std::size_t n,
                              std::size_t lines_end, const BlockGrid& grid, BlockTally* out,
                              TalliedLine* list);
// The function for the blocks read from now on, and the search it is given
// (nullptr: none, as at start). Returns once no worker uses the function and
// search set before: the search may change after a call with nullptr.
void dos_tally_blocks(BlockTallyFn fn, const void* search);
// When the bytes from the handle's position on are the counted lines of a
// worker's block: true, with *t the tally, t->to the number of bytes from
// the position to the end of those lines, and t->data those bytes (valid
// until the next call on the handle).
bool dos_block_tally(std::uint16_t handle, BlockTally* t);

// Forgets every handle's window and every directory search
// (tests; start-up). reset_find_state is the directory search's part.
void reset_dos_state();
void reset_find_state();

// Directory searches with wildcards that have not yet ended (their slots
// are held): 0 whenever every search made has run to its end.
std::size_t find_searches_open();

}  // namespace litseek
