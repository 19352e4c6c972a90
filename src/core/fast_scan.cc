// The whole-buffer search.
//
// Reading every line into the line buffer and running the skip loop on it
// costs a copy and a loop start per line, and a pattern whose last byte is
// common ('e', 't') stops the skip loop every few bytes. Here the bytes the
// reader has read ahead (128 KiB at a time) are searched as one stretch by
// the byte finder. Lines without an occurrence are passed over; when line
// numbers or the inverted count need them, the byte finder counts them in
// the same pass as it searches. A line that holds a verified occurrence is
// looked at where it lies in the read-ahead, never copied: under an anchor
// or the word option the line matcher decides on it (and on the offset),
// otherwise the occurrence is the match; a selected line is reported from
// there too.
//
// What keeps the result equal to the line-by-line scan: only complete lines
// (ended by CR LF inside the read-ahead) are handled here, and a line of at
// most 1024 bytes is exactly what fgetline returns for it; a line of L > 1024
// bytes is ceil(L / 1024) pieces, and one holding an occurrence is read
// piece by piece through fgetline. A stretch holding a Ctrl-Z byte, a line
// running past the read-ahead, and the end of the data go through fgetline.
//
// A read-ahead window takes one of three paths: the lines a read-ahead
// worker tallied where it read their block, reported from the tally; no
// complete line (or the end of the data), the next line through fgetline;
// or the search of the window's complete lines.
#include "core/fast_scan.h"

#include <algorithm>
#include <cstring>

#include "core/byte_finder.h"
#include "core/line_matcher.h"
#include "core/match_report.h"
#include "io/line_reader.h"
#include "io/read_ahead.h"
#include "base/crlf.h"

namespace litseek {

bool fast_scan_use_vectors = true;
bool fast_scan_enabled = true;

namespace {

constexpr std::size_t piece = static_cast<std::size_t>(line_buffer_size);
static_assert(piece == piece_bytes, "the byte finder counts the reader's pieces");

// One file's whole-buffer search: what its paths share.
struct FileSearch {
  const PreparedSearch& s;
  FileNumber f;
  std::uint64_t scan_start;  // the file's position when the scan began
  bool counting;             // line numbers or the inverted count need every line
};

// Lines passed over, as the byte finder counted them (only when line
// numbers or the inverted count need them).
void pass_over(const PreparedSearch& s, std::uint64_t lines) {
  scan.line_number += lines;
  if (s.options.invert) match_count += lines;  // none of them holds a match
}

// Every way out but the plain end of the data leaves the DOS position
// where the line-by-line reader would have left it.
Step finish(const FileSearch& run, std::uint64_t looked_to) {
  place_as_reader_would(run.f, run.scan_start, looked_to);
  return Step::stop;
}

// The rest of the line at the reader's position through fgetline, piece by
// piece to its end (at least one piece). at_data_end: nothing is read
// ahead, so a stop there is the plain end of the data.
Step rest_of_line(const FileSearch& run, bool at_data_end) {
  do {
    if (scan_one_piece(run.s, run.f) == Step::stop) {
      if (at_data_end) return Step::stop;
      return finish(run, looked_to_after_fgetline(run.f));
    }
  } while (!fgetline_ended_line);
  return Step::go_on;
}

// The lines from the reader's position were counted, and those selected
// listed, where their block was read: reported here as the search would
// find them, and handed out.
void report_tally(const FileSearch& run, const LinesAhead& view, const BlockTally& tally) {
  const std::uint64_t first = scan.line_number;
  for (std::uint32_t i = 0; i < tally.listed; ++i) {
    const TalliedLine& line = tally.list[i];
    const std::size_t start = line.start - tally.from;
    if (run.counting) scan.line_number = first + line.pieces_before + 1;
    scan.line_length = static_cast<std::int16_t>(line.length);
    scan.line_start = view.position + start;
    // No stop: names only takes no tallies.
    (void)report_line(line.at, reinterpret_cast<const char*>(tally.data + start));
  }
  if (run.s.options.count_only) match_count += tally.selected;
  if (run.counting) scan.line_number = first + tally.lines;
  consume_read_ahead(run.f, tally.to);
}

// The search of the window's complete lines: each line with an occurrence
// matched and reported where it lies, the lines between passed over, and
// the window handed out; a line for the reader's rules goes through
// fgetline instead, and the window is left there.
Step search_window(const FileSearch& run, const LinesAhead& view) {
  const PreparedSearch& s = run.s;
  const bool invert = s.options.invert != 0;
  const unsigned char* const data = view.data;
  const std::size_t end = view.lines_end;
  std::size_t cursor = 0;
  while (cursor < end) {
    const FoundLine line = find_line(s, data, cursor, end, run.counting);
    pass_over(s, line.passed);
    if (line.hit >= end) break;
    if (line.for_reader) {
      consume_read_ahead(run.f, line.start);
      return rest_of_line(run, false);
    }
    ++scan.line_number;
    scan.line_length = static_cast<std::int16_t>(line.stop - line.start);
    scan.line_start = view.position + line.start;
    if (invert ? line.at < 0 : line.at >= 0) {
      const char* text = reinterpret_cast<const char*>(data + line.start);
      if (report_line(static_cast<std::uint16_t>(invert ? 0 : line.at), text) == Step::stop) {
        consume_read_ahead(run.f, line.stop + 2);
        return finish(run, view.position + line.stop + 2);
      }
    }
    cursor = line.stop + 2;
  }
  consume_read_ahead(run.f, end);
  return Step::go_on;
}

}  // namespace

void build_byte_pattern(PreparedSearch& s) {
  // The search stops at a Ctrl-Z byte as well: the line that holds one goes
  // through fgetline, which applies the reader's rule to it.
  s.byte_pattern = prepare_byte_pattern(std::string_view(s.pattern.chars, s.pattern_length),
                                        s.CaseMap, s.options.ignore_case != 0,
                                        fast_scan_use_vectors, ctrl_z);
}

bool fast_scan_applies(const PreparedSearch& s, FileNumber f) {
  const SearchOptions& o = s.options;
  if (s.pattern_length == 0 || s.byte_pattern.length != s.pattern_length) return false;
  if (o.invert && !o.count_only) return false;  // inverted lines are printed
  return read_ahead_applies(f);
}

Step scan_one_piece(const PreparedSearch& s, FileNumber f) {
  if (s.options.show_offsets) scan.line_start = filepos(f);
  const std::int16_t n = fgetline(f, LineBuffer, line_buffer_size);
  if (n < 0) return Step::stop;
  ++scan.line_number;
  scan.line_length = n;
  const int at = match_line(s, LineBuffer, n);
  const bool invert = s.options.invert != 0;
  if (invert ? at < 0 : at >= 0)
    return report_line(static_cast<std::uint16_t>(invert ? 0 : at));
  return Step::go_on;
}

FoundLine find_line(const PreparedSearch& s, const unsigned char* data, std::size_t cursor,
                    std::size_t end, bool counting) {
  // The first occurrence, or the first Ctrl-Z byte if it comes first; and,
  // when they count, the lines before the one that holds it.
  const BytePattern& p = s.byte_pattern;
  FoundLine line;
  line.hit = cursor + (counting ? find_counting(p, data + cursor, end - cursor, &line.passed)
                                : find_in_span(p, data + cursor, end - cursor));
  if (line.hit >= end) return line;
  const std::size_t hit = line.hit;
  // The line that holds hit begins after the last CR LF before it, and
  // ends at the first CR LF whose LF lies at hit or after it (the data ends
  // with one).
  line.start = after_last_crlf(data, cursor, hit);
  line.stop = lf_after_cr(data, std::max(hit, line.start + 1), end) - 1;
  const std::size_t length = line.stop - line.start;
  // None lies between cursor and hit, so a Ctrl-Z of this line is at hit or
  // after it. (An occurrence may begin at the LF of the line's own CR LF:
  // stop is then before hit.)
  const bool holds_ctrl_z =
      line.stop > hit && std::memchr(data + hit, ctrl_z, line.stop - hit) != nullptr;
  // A long line with an occurrence, or a line holding a Ctrl-Z byte (whose
  // occurrence, if any, is yet to be found): the reader's rules decide.
  line.for_reader = length > piece || holds_ctrl_z;
  if (line.for_reader) return line;
  const SearchOptions& o = s.options;
  if (!o.at_line_start && !o.at_line_end && !o.whole_word) {
    // No anchor and no word test: the leftmost occurrence in the line is
    // the match, and the byte finder found it (none lies between the line's
    // start and hit). One running into the terminator is none.
    line.at = hit + s.pattern_length <= line.stop ? static_cast<int>(hit - line.start) : -1;
  } else {
    line.at = match_line(s, reinterpret_cast<const char*>(data + line.start),
                         static_cast<int>(length));
  }
  return line;
}

Step fast_scan(const PreparedSearch& s, FileNumber f) {
  const FileSearch run{s, f, filepos(f), s.options.line_numbers || s.options.invert};
  if (read_ahead_ended(f)) return Step::stop;  // no system call after the end
  for (;;) {
    if (!fgetline_ended_line) {
      // A cut piece was handed out last: its line goes on through fgetline.
      if (rest_of_line(run, false) == Step::stop) return Step::stop;
      continue;
    }
    const LinesAhead view = lines_read_ahead(f);
    BlockTally tally;
    if (s.tallies && block_tally_ahead(f, &tally)) {
      report_tally(run, view, tally);
    } else if (view.lines_end == 0) {
      // No complete line here, or the end of the data: the next line goes
      // through fgetline to its end (a line of megabytes must not cost a
      // look at the whole read-ahead per piece).
      if (rest_of_line(run, view.available == 0) == Step::stop) return Step::stop;
    } else if (search_window(run, view) == Step::stop) {
      return Step::stop;
    }
  }
}

}  // namespace litseek
