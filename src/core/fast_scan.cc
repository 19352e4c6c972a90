// The whole-buffer search.
//
// Reading every line into the line buffer and running the skip loop on it
// costs a copy and a loop start per line, and a pattern whose last byte is
// common ('e', 't') stops the skip loop every few bytes. Here the bytes the
// reader has read ahead (128 KiB at a time) are searched as one stretch by
// the byte finder. Pieces without an occurrence are passed over; when line
// numbers or the inverted count need them, the byte finder counts them in
// the same pass as it searches. A piece that holds a verified occurrence is
// looked at where it lies in the read-ahead, never copied: under an anchor
// or the word option the line matcher decides on it (and on the offset),
// otherwise the occurrence is the match; a selected piece is reported from
// there too.
//
// What keeps the result equal to the line-by-line scan: fgetline hands a
// line of L bytes out as max(1, ceil(L / 1024)) pieces, cut every 1024 bytes
// from the line's start (a CR LF right at a cut is taken with the piece
// before it), each with its trailing Ctrl-Z bytes dropped, and a piece of
// nothing but Ctrl-Z bytes ends the data. The reader's position after any
// fgetline is a piece start, so a window that begins there begins on the
// pieces' grid, and each window is searched only up to the end of its last
// complete piece: the next begins on the grid too. An occurrence that
// crosses a cut belongs to no piece; the anchors and the word test take a
// cut as a line end. A piece of nothing but Ctrl-Z bytes holds two of them
// in a row, or one before a CR (its line's CR LF): only there does the byte
// finder stop for Ctrl-Z, so a Ctrl-Z among binary bytes costs nothing. The
// bytes after a window's last complete piece are the start of the next
// view, where the DOS layer tops the window up; else (the end of the data,
// a block of the read-ahead workers) they go through fgetline, one piece,
// and the data's last pieces with them.
//
// A read-ahead window takes one of three paths: the lines a read-ahead
// worker tallied where it read their block, reported from the tally; no
// complete piece (or the end of the data), the next piece through fgetline;
// or the search of the window's complete pieces. Where a window handed out
// whole was the data's last (a file read whole, or up to its end), the
// search ends there, with the end fgetline would find by one more read.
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

// The piece at the reader's position through fgetline. at_data_end:
// nothing is read ahead, so a stop there is the plain end of the data.
Step one_piece(const FileSearch& run, bool at_data_end) {
  if (scan_one_piece(run.s, run.f) == Step::go_on) return Step::go_on;
  if (at_data_end) return Step::stop;
  return finish(run, looked_to_after_fgetline(run.f));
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
    // No stop: names only takes no tally that lists a line.
    (void)report_line(line.at, reinterpret_cast<const char*>(tally.data + start));
  }
  if (run.s.options.count_only) match_count += tally.selected;
  if (run.counting) scan.line_number = first + tally.lines;
  consume_read_ahead(run.f, tally.to);
}

// The search of the window's complete pieces: each piece with an
// occurrence matched and reported where it lies, the pieces between passed
// over, and the window handed out; a piece of nothing but Ctrl-Z bytes goes
// through fgetline instead, which ends the data there.
Step search_window(const FileSearch& run, const LinesAhead& view) {
  const PreparedSearch& s = run.s;
  const bool invert = s.options.invert != 0;
  const unsigned char* const data = view.data;
  const std::size_t end = view.pieces_end;
  std::size_t cursor = 0;
  while (cursor < end) {
    const FoundPiece found = find_piece(s, data, cursor, end, run.counting);
    pass_over(s, found.passed);
    if (found.hit >= end) break;
    if (found.ends_data) {
      consume_read_ahead(run.f, found.start);
      return one_piece(run, false);
    }
    ++scan.line_number;
    scan.line_length = static_cast<std::int16_t>(found.length);
    scan.line_start = view.position + found.start;
    if (invert ? found.at < 0 : found.at >= 0) {
      const char* text = reinterpret_cast<const char*>(data + found.start);
      if (report_line(static_cast<std::uint16_t>(invert ? 0 : found.at), text) == Step::stop) {
        consume_read_ahead(run.f, found.next);
        return finish(run, view.position + looked_to(found, data));
      }
    }
    cursor = found.next;
  }
  consume_read_ahead(run.f, end);
  return Step::go_on;
}

}  // namespace

void build_byte_pattern(PreparedSearch& s) {
  // The search stops at two Ctrl-Z bytes in a row, and at one before a CR:
  // a piece of nothing but Ctrl-Z bytes, which ends the data, holds one or
  // the other (or is the data's last piece, which fgetline reads).
  s.byte_pattern = prepare_byte_pattern(std::string_view(s.pattern.chars, s.pattern_length),
                                        s.CaseMap, s.options.ignore_case != 0,
                                        fast_scan_use_vectors, ctrl_z, cr);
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

FoundPiece find_piece(const PreparedSearch& s, const unsigned char* data, std::size_t cursor,
                      std::size_t end, bool counting) {
  // The first occurrence, or the first Ctrl-Z pair if it comes first; and,
  // when they count, the pieces of the lines before the one that holds it.
  const BytePattern& p = s.byte_pattern;
  FoundPiece found;
  // Where the pieces of the line that holds hit are cut from: its start, or
  // cursor when it began before.
  std::size_t grid = cursor;
  if (counting) {
    std::size_t line_start = 0;
    found.hit = cursor + find_counting(p, data + cursor, end - cursor, &found.passed, &line_start);
    grid = cursor + line_start;
  } else {
    // Ctrl-Z bytes the finder stopped at from hit to run_end make a piece
    // of nothing else only where there are 1024 of them or their line's
    // CR LF follows them: else the search goes on after them, from the
    // first occurrence among them if there is one. (In binary bytes a pair
    // comes every 32 KiB or so; each would cost a look back for the line
    // start over the bytes since cursor.)
    const std::size_t m = s.pattern_length;
    for (std::size_t from = cursor;;) {
      // After a stop that was none, the rest as a span that holds stop
      // bytes (a pair in 32 KiB of binary bytes, a lone one in 256).
      found.hit = from + (from == cursor ? find_in_span(p, data + from, end - from)
                                         : find_among_stops(p, data + from, end - from));
      if (found.hit >= end || data[found.hit] != ctrl_z) break;
      std::size_t run_end = found.hit;
      while (run_end < end && data[run_end] == ctrl_z) ++run_end;
      if (run_end + 1 >= end || run_end - found.hit >= piece ||
          (data[run_end] == cr && data[run_end + 1] == lf))
        break;
      const std::size_t reach = std::min(end, run_end - 1 + m);
      const std::size_t among = found.hit + find_occurrence(p, data + found.hit, reach - found.hit);
      if (among < run_end) {
        found.hit = among;
        break;
      }
      from = run_end;
    }
  }
  if (found.hit >= end) {
    found.hit = end;
    if (counting) found.passed += (end - grid) / piece;  // a line cut at end
    return found;
  }
  const std::size_t hit = found.hit;
  if (!counting) grid = after_last_crlf(data, cursor, hit);
  // The piece hit lies in, unless the line ends before it: the CR LF that
  // ends the line, looked for up to just past that piece's cut.
  const std::size_t cut_piece = grid + (hit - grid) / piece * piece;
  const std::size_t reach = std::min(end, cut_piece + piece + 2);
  const std::size_t lf_at = lf_after_cr(data, std::max(hit, grid + 1), reach);
  std::size_t stop;  // the piece's end, before its CR LF
  if (lf_at < reach) {
    // The line's last piece (hit lies in it, or in the line's CR LF).
    stop = lf_at - 1;
    const std::size_t length = stop - grid;
    found.start = grid + (length == 0 ? 0 : (length - 1) / piece * piece);
    found.next = lf_at + 1;
  } else {
    found.start = cut_piece;
    stop = cut_piece + piece;
    found.next = stop;
    found.cut = true;
  }
  if (counting) found.passed += (found.start - grid) / piece;
  std::size_t kept = stop;
  while (kept > found.start && data[kept - 1] == ctrl_z) --kept;
  found.length = kept - found.start;
  if (kept == found.start && stop > found.start) {
    found.ends_data = true;
    return found;
  }
  // The first occurrence in the piece (none begins before hit): at hit, or
  // after the Ctrl-Z pair the finder stopped at. One running past the cut or
  // into the terminator is none; past the trim, none for the plain search.
  const std::size_t m = s.pattern_length;
  std::size_t occurrence = stop;
  if (hit < stop) {
    occurrence = data[hit] != ctrl_z ? hit : hit + find_occurrence(p, data + hit, stop - hit);
    if (occurrence + m > stop) occurrence = stop;
  }
  if (occurrence == stop) return found;
  const SearchOptions& o = s.options;
  if (!o.at_line_start && !o.at_line_end && !o.whole_word) {
    found.at = occurrence + m <= kept ? static_cast<int>(occurrence - found.start) : -1;
  } else {
    found.at = match_line(s, reinterpret_cast<const char*>(data + found.start),
                          static_cast<int>(found.length));
  }
  return found;
}

std::size_t looked_to(const FoundPiece& piece, const unsigned char* data) {
  if (!piece.cut) return piece.next;
  return piece.next + (data[piece.next] == cr ? 2 : 1);
}

Step fast_scan(const PreparedSearch& s, FileNumber f) {
  const FileSearch run{s, f, filepos(f), s.options.line_numbers || s.options.invert};
  if (read_ahead_ended(f)) return Step::stop;  // no system call after the end
  for (;;) {
    LinesAhead view = lines_read_ahead(f);
    BlockTally tally;
    // Names only takes the tally of a block without a selected piece (its
    // stop, and where it leaves the DOS position, are the search's).
    std::size_t handed_out;
    if (s.tallies && block_tally_ahead(f, &tally) &&
        (s.options.count_only || !s.options.names_only || tally.selected == 0)) {
      report_tally(run, view, tally);
      handed_out = tally.to;
    } else {
      complete_pieces(view, piece);
      if (view.pieces_end == 0) {
        // No complete piece here, or the end of the data: the next piece
        // goes through fgetline.
        if (one_piece(run, view.available == 0) == Step::stop) return Step::stop;
        continue;
      }
      if (search_window(run, view) == Step::stop) return Step::stop;
      handed_out = view.pieces_end;
    }
    // The last bytes of the data searched: the end, where the next view
    // would be empty and fgetline would find nothing (a file read whole, the
    // last read of a file).
    if (view.last && handed_out == view.available) {
      end_read_ahead(f);
      return Step::stop;
    }
  }
}

}  // namespace litseek
