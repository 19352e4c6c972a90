// The set-up of a run: the option argument, the pattern, the usage text and
// the banner. Everything written here goes to the error handle, so it never
// mixes with the report lines on standard output.
#include "core/options.h"

#include <string_view>

#include "args/tokenizer.h"
#include "core/block_tally.h"
#include "core/fast_scan.h"
#include "core/line_matcher.h"
#include "core/match_report.h"
#include "core/prepared_search.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/dos.h"
#include "base/text.h"
#include "version.h"

namespace litseek {

SearchOptions search_options = {};
BoundedString option_argument;
BoundedString pattern;
std::int64_t pattern_index = 1;
std::int64_t argument_count = 0;
std::int64_t first_file_index = 2;
BoundedString walker_flags;
bool banner_pending = true;
bool banner_written = false;

namespace {

// The run's search, made by prepare_search.
PreparedSearch run_search{};

constexpr BoundedString literal(std::string_view text) {
  BoundedString s{};
  for (std::size_t i = 0; i < text.size() && i < bounded_capacity; ++i) s.chars[i] = text[i];
  s.length = static_cast<std::uint16_t>(text.size() < bounded_capacity ? text.size()
                                                                       : bounded_capacity);
  return s;
}

// The banner line is the title and this text: its fixed part, then dashes up
// to 69 characters, so the line keeps its 74 characters whatever the version.
constexpr std::string_view banner_core = "litseek " LITSEEK_VERSION
                                         ", fixed-string search of CR LF text lines ";
constexpr std::uint16_t banner_text_length = 69;
static_assert(banner_core.size() <= banner_text_length,
              "the version no longer fits the banner line");

constexpr BoundedString padded_banner_text() {
  BoundedString s = literal(banner_core);
  while (s.length < banner_text_length) s.chars[s.length++] = '-';
  return s;
}

constexpr BoundedString usage_lines[] = {
    literal("Form:  litseek [-rinvclub^$w] pattern [files]"),
    literal("The pattern may NOT contain regular expressions."),
    literal("r=recursively traverse directories; i=ignore casing;"),
    literal("l=print line/s; u=make output unbuffered; b=make buffered."),
    literal("v=NON-MATCHING lines only are printed."),
    literal("c=only a count of matching lines is printed"),
    literal("n=only the names of files with matching lines are listed"),
    literal("^=match must occur at beginning of line"),
    literal("$=match must occur at end of line"),
    literal("w=match must occur on a word boundary"),
};

// The usage text, then the end of the run with status 1.
[[noreturn]] void write_usage() {
  show_banner(banner_title);
  for (const BoundedString& line : usage_lines) print_usage_line(line);
  show_notice(banner_title);
  halt(1);
}

}  // namespace

constinit const BoundedString banner_title = literal("---- ");
constinit const BoundedString banner_text = padded_banner_text();
constinit const BoundedString notice_line_1_pieces[3] = {
    literal("litseek finds lines holding a fixed"),
    literal(" string. Manual page: man litseek"),
    literal("."),
};
constinit const BoundedString notice_line_2 =
    literal("Set NO(C) in the environment to a non-empty value to switch off the banner.");

bool is_switch_char(char ch) { return ch == '-' || ch == switch_character; }

void apply_option_letter(char ch) {
  switch (upcase_char(ch)) {
    case 'I': search_options.ignore_case = 1; break;
    case 'V': search_options.invert = 1; break;
    case 'L': search_options.line_numbers = 1; break;
    case 'O': search_options.show_offsets = 1; break;
    case 'C': search_options.count_only = 1; break;
    case 'N': search_options.names_only = 1; break;
    case '^': search_options.at_line_start = 1; break;
    case '$': search_options.at_line_end = 1; break;
    case 'R': search_options.recursive = 1; break;
    case 'W': search_options.whole_word = 1; break;
    // B and U act at once, so with both the later one wins.
    case 'U': make_unbuffered(std_out); break;
    case 'B': make_buffered(std_out); break;
    default: break;  // the leading '-' and every unknown letter
  }
}

void parse_command_line() {
  match_count = 0;
  // Quoting must be on before the first fetch: the count is taken once.
  quote_char = '"';
  pattern_index = 1;
  argv(1, option_argument);
  if (option_argument.length != 0 && is_switch_char(option_argument.chars[0])) {
    each_char(option_argument, [](char ch) {
      apply_option_letter(ch);
      return Step::go_on;
    });
    pattern_index = 2;
  }
  if (argc() < pattern_index) write_usage();
  // An argument over 100 characters arrives cut: its first 100 are searched.
  argv(pattern_index, pattern);
  prepare_search();
  argument_count = argc();
  first_file_index = pattern_index + 1;
  bounded_assign(walker_flags, "n");
  if (search_options.recursive) append_char(walker_flags, 'R');
  show_banner(banner_title);
}

const PreparedSearch& prepare_search() {
  PreparedSearch& s = run_search;
  dos_tally_blocks(nullptr, nullptr);  // no worker tallies with s while it changes
  s = PreparedSearch{};
  s.options = search_options;
  s.pattern = pattern;
  build_case_map(s);
  build_skip_table(s);
  build_byte_pattern(s);
  // Where tallies can stand in for the search, the block ring's workers
  // tally the blocks of a large file with it as they read them.
  s.tallies = block_tally_applies(s);
  dos_tally_blocks(s.tallies ? tally_block : nullptr, s.tallies ? &s : nullptr);
  return s;
}

const PreparedSearch& prepared_search() { return run_search; }

const PreparedSearch& set_search(std::string_view letters, std::string_view text) {
  search_options = SearchOptions{};
  for (char ch : letters) apply_option_letter(ch);
  bounded_assign(pattern, text);
  return prepare_search();
}

void print_usage_line(const BoundedString& s) {
  fputs(s, std_err);
  fnewline(std_err);
}

void show_banner(const BoundedString& title) {
  if (!banner_pending) return;
  banner_pending = false;
  // Only a non-empty value counts; what it says is not read.
  const char* value = dos_env_lookup("NO(C)");
  if (value != nullptr && *value != '\0') return;
  print_banner_line(title);
}

void print_banner_line(const BoundedString& title) {
  if (banner_written) return;
  banner_written = true;
  fputs(title, std_err);
  fputs(banner_text, std_err);
  fnewline(std_err);
}

void show_notice(const BoundedString& title) {
  print_banner_line(title);
  for (const BoundedString& piece : notice_line_1_pieces) fputs(piece, std_err);
  fnewline(std_err);
  fputs(notice_line_2, std_err);
  fnewline(std_err);
}

void reset_options_state() {
  search_options = SearchOptions{};
  option_argument.length = 0;
  pattern.length = 0;
  // The search as prepared for the empty pattern, without telling the
  // workers.
  run_search = PreparedSearch{};
  build_case_map(run_search);
  build_skip_table(run_search);
  pattern_index = 1;
  argument_count = 0;
  first_file_index = 2;
  walker_flags.length = 0;
  banner_pending = true;
  banner_written = false;
}

}  // namespace litseek
