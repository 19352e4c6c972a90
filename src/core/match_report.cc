// The match report: one report line per selected line, in the layout the
// options choose, all to standard output.
//
//   none                      name, ' ', line text
//   line numbers              name, '(', number, ')', ' ', line text
//   offsets                   name, '(', '#', hex offset, ')'
//   line numbers and offsets  name, '(', number, ')', '(', '#', hex offset, ')'
//   names only                name, once per file
//   count                     nothing; the driver writes the total
//
// Every report line ends with CR LF. The line text is written as read, not
// case-mapped, NUL and lone CR bytes included.
#include "core/match_report.h"

#include "core/line_matcher.h"
#include "core/options.h"
#include "io/output_stream.h"

namespace litseek {

std::uint64_t match_count = 0;

Step report_line(std::uint16_t offset, const char* text) {
  ++match_count;
  const SearchOptions& o = search_options;
  if (o.count_only) return Step::go_on;

  // The line text and its CR LF, after a blank; in the plain layout the
  // name before them, all written as one write after another would write
  // them.
  static constexpr char blank = ' ';
  static constexpr char crlf[2] = {'\r', '\n'};
  const WritePiece pieces[] = {
      {scan.name->chars, scan.name->length},
      {&blank, 1},
      {text != nullptr ? text : LineBuffer, static_cast<std::uint16_t>(scan.line_length)},
      {crlf, 2},
  };
  if (!o.names_only && !o.line_numbers && !o.show_offsets) {
    fwrite_pieces(pieces, 4, std_out);
    return Step::go_on;
  }
  puts(*scan.name);
  if (o.names_only) {
    newline();
    return Step::stop;  // the name once; the rest of the file is not read
  }
  if (o.line_numbers) {
    putc('(');
    printu(scan.line_number);
    putc(')');
  }
  if (o.show_offsets) {
    // The match's byte offset in its file: where the line began (taken
    // before it was read) plus the offset in the line; how the line ended
    // does not enter it.
    putc('(');
    putc('#');
    printllr(16, 1, scan.line_start + offset);
    putc(')');
    newline();
    return Step::go_on;
  }
  fwrite_pieces(pieces + 1, 3, std_out);
  return Step::go_on;
}

void reset_match_report_state() { match_count = 0; }

}  // namespace litseek
