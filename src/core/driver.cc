// The driver: the main part of a run. Set-up, the search of standard input
// or of every file argument through the walker, then the totals.
#include "core/driver.h"

#include "args/dirscan.h"
#include "args/tokenizer.h"
#include "core/file_scan.h"
#include "core/line_matcher.h"
#include "core/match_report.h"
#include "core/options.h"
#include "io/file_table.h"
#include "io/line_reader.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"

namespace litseek {

std::uint64_t files_found = 0;
// Stands where a file name stands in the report lines of standard input.
const BoundedString stdin_label = {7, "<stdin>"};

namespace {

const BoundedString lines_text = {7, " lines."};
const BoundedString no_files_text = {15, "No files found."};

}  // namespace

void search_main() {
  switch_character = dos_get_switch_char();
  path_separator = switch_character == '-' ? '/' : '\\';
  // Kept for the whole run; a failure takes the heap-overflow stop.
  LineBuffer = static_cast<char*>(lnew(line_buffer_size));
  parse_command_line();
  files_found = 0;
  // With a report line for each selected line, a file searched that is
  // standard output itself (litseek x f >> f) would grow faster than it is
  // read: the gate gives it no data. A count or the names alone are safe.
  dos_guard_output(!search_options.count_only && !search_options.names_only);

  if (argument_count < first_file_index) {
    // Standard input is open from start-up and stays open.
    scan_file(std_in, stdin_label);
    files_found = 1;
  } else {
    // One argument at a time, searched in order. The next ones are
    // fetched a little ahead, in batches, and the gate is told of them: it
    // may read the files they name while this one is searched. 100,000
    // small files of bench/run.sh on 15 processors: 0.28 s with 8 ahead,
    // 0.26 s with 32, and no faster with 128.
    constexpr std::int64_t ahead = 32;
    BoundedString upcoming[ahead];
    bool cut[ahead] = {};
    std::int64_t fetched = first_file_index - 1;
    for (std::int64_t i = first_file_index; i <= argument_count; ++i) {
      if (fetched < i || (fetched - i < ahead / 2 && fetched < argument_count)) {
        while (fetched < argument_count && fetched - i < ahead - 1) {
          ++fetched;
          BoundedString& next = upcoming[fetched % ahead];
          argv(fetched, next, &cut[fetched % ahead]);
          if (fetched > i && !cut[fetched % ahead]) dos_expect_name(next);
        }
        dos_expect_done();
      }
      // A cut argument would name another file than the one typed (or
      // none): it names nothing.
      if (!cut[i % ahead]) search_argument(upcoming[i % ahead]);
    }
  }

  if (search_options.count_only) {
    printu(match_count);
    puts(lines_text);  // plural for 0 and 1 as well
    newline();
  }
  if (files_found == 0) {
    fputs(no_files_text, std_err);
    fnewline(std_err);
  }
}

void visit_file(const BoundedString& path, const DirEntryRecord& /*entry*/) {
  // Counted before the open: an entry that cannot be opened (a
  // subdirectory, say) still prevents "No files found.".
  ++files_found;
  const FileNumber f = fopen(path, "r");
  if (io_status != 0) return;  // skipped in silence; nothing to close
  scan_file(f, path);
  fclose(f);
}

void search_argument(const BoundedString& argument) {
  each_directory_member(argument, walker_flags,
                        [](const BoundedString& path, const DirEntryRecord& entry) {
                          visit_file(path, entry);
                        });
}

void reset_driver_state() { files_found = 0; }

void reset_program_state() {
  arena_reset();
  reset_dos_state();
  reset_file_table_state();
  reset_program_end_state();
  reset_tokenizer_state();
  reset_options_state();
  reset_line_matcher_state();
  reset_match_report_state();
  reset_driver_state();
}

}  // namespace litseek
