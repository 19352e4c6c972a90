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

#include <cstring>

#include "core/line_matcher.h"
#include "core/options.h"
#include "io/output_stream.h"

namespace litseek {

std::uint64_t match_count = 0;

Step report_line(std::uint16_t offset, const char* text) {
  ++match_count;
  const SearchOptions& o = search_options;
  if (o.count_only) return Step::go_on;

  // The report line's parts in order, handed over as one fwrite after
  // another would write them (the same bytes and the same DOS writes), in
  // one call: the parts written one call each took a fifth of the time of
  // a run that printed 268,000 numbered lines.
  static constexpr char open = '(', close = ')', hash = '#', blank = ' ';
  static constexpr char crlf[2] = {'\r', '\n'};
  WritePiece pieces[9];
  std::size_t n = 0;
  pieces[n++] = {scan.name->chars, scan.name->length};
  if (o.names_only) {
    pieces[n++] = {crlf, 2};
    fwrite_pieces(pieces, n, std_out);
    return Step::stop;  // the name once; the rest of the file is not read
  }
  char number[64], where[64];
  const char* const line = text != nullptr ? text : LineBuffer;
  const std::size_t length = static_cast<std::uint16_t>(scan.line_length);
  const std::size_t digits = o.line_numbers ? format_digits(scan.line_number, 10, number) : 0;
  if (!o.show_offsets) {
    // Name, number and text put straight into the pending block where they
    // fit it: a line a call of fwrite_pieces, its loop over the parts and a
    // copy each took 5 % of the instructions of a run that printed 268,000
    // numbered lines.
    const std::size_t name = scan.name->length;
    const std::size_t total = name + (o.line_numbers ? digits + 2 : 0) + 1 + length + 2;
    if (unsigned char* at = fwrite_room(total, std_out)) {
      std::memcpy(at, scan.name->chars, name);
      at += name;
      if (o.line_numbers) {
        *at++ = open;
        std::memcpy(at, number + sizeof number - digits, digits);
        at += digits;
        *at++ = close;
      }
      *at++ = blank;
      std::memcpy(at, line, length);
      at[length] = crlf[0];
      at[length + 1] = crlf[1];
      fwrite_placed(total, std_out);
      return Step::go_on;
    }
  }
  if (o.line_numbers) {
    pieces[n++] = {&open, 1};
    pieces[n++] = {number + sizeof number - digits, static_cast<std::uint16_t>(digits)};
    pieces[n++] = {&close, 1};
  }
  if (o.show_offsets) {
    // The match's byte offset in its file: where the line began (taken
    // before it was read) plus the offset in the line; how the line ended
    // does not enter it. One hexadecimal digit at least.
    const std::size_t digits = format_digits(scan.line_start + offset, 16, where);
    pieces[n++] = {&open, 1};
    pieces[n++] = {&hash, 1};
    pieces[n++] = {where + sizeof where - digits, static_cast<std::uint16_t>(digits)};
    pieces[n++] = {&close, 1};
  } else {
    pieces[n++] = {&blank, 1};
    pieces[n++] = {line, static_cast<std::uint16_t>(length)};
  }
  pieces[n++] = {crlf, 2};
  fwrite_pieces(pieces, n, std_out);
  return Step::go_on;
}

void reset_match_report_state() { match_count = 0; }

}  // namespace litseek
