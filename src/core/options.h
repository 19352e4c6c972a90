#pragma once
#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"

namespace litseek {

struct PreparedSearch;

// The ten flags the option letters set; each 0 at start, 1 once its letter
// has been seen. No letter clears one.
struct SearchOptions {
  std::uint8_t ignore_case;    // I
  std::uint8_t invert;         // V
  std::uint8_t line_numbers;   // L
  std::uint8_t show_offsets;   // O (not in the usage text)
  std::uint8_t count_only;     // C
  std::uint8_t names_only;     // N
  std::uint8_t at_line_start;  // ^
  std::uint8_t at_line_end;    // $
  std::uint8_t recursive;      // R
  std::uint8_t whole_word;     // W
};
extern SearchOptions search_options;

extern BoundedString option_argument;
extern BoundedString pattern;             // the pattern argument, as fetched
extern std::int64_t pattern_index;        // 1, or 2 after an option argument
extern std::int64_t argument_count;       // argc, for the driver
extern std::int64_t first_file_index;     // pattern_index + 1
extern BoundedString walker_flags;        // "n" or "nR"

// Reads the option argument and the pattern, prepares the search, sets the
// first-file index, the argument count and the walker flags, and writes the
// banner. Without a pattern: the usage text, then halt(1).
void parse_command_line();

// Builds the run's search from search_options and pattern, once the letters
// are applied and the pattern is fetched: the matcher's tables, the byte
// pattern, and whether the block ring's workers tally blocks with it, which
// they are told. It lives for the run, read-only; a later call (tests)
// builds it again in the same place.
const PreparedSearch& prepare_search();
// The search prepare_search built.
const PreparedSearch& prepared_search();
// Set-up without a command line (tests, benchmarks, fuzz targets): every
// flag cleared, each of letters applied as an option argument's letters
// are, text (its first 100 bytes) taken as the pattern, and the search
// prepared.
const PreparedSearch& set_search(std::string_view letters, std::string_view text);
// Acts on one character of the option argument (either case).
void apply_option_letter(char ch);
// '-' or the DOS switch character.
bool is_switch_char(char ch);

void print_usage_line(const BoundedString& s);
void show_banner(const BoundedString& title);
void print_banner_line(const BoundedString& title);
void show_notice(const BoundedString& title);

// The banner texts, of fixed lengths: 5, 69, 35 + 33 + 1, 75.
extern const BoundedString banner_title;
extern const BoundedString banner_text;
extern const BoundedString notice_line_1_pieces[3];
extern const BoundedString notice_line_2;

extern bool banner_pending;
extern bool banner_written;

void reset_options_state();

}  // namespace litseek
