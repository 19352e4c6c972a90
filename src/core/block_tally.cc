// The count of a block of a large file, made where the block is read.
//
// For a run that prints, each selected line is listed with its place, its
// length, its match and the line pieces before it in the block, and the
// search reports them in order as it would have found them.
//
// The block's complete lines begin just after its first CR LF: its first
// bytes belong to a line that began in the block before, which the search
// reads itself. Every CR LF after a line start ends a line, so the lines
// from there to the last CR LF are the very lines the search would meet,
// and they are counted as fast_scan counts them: the occurrences found by
// the byte finder, each line holding one matched by the line matcher, the
// lines between counted in pieces where the count needs them.
#include "core/block_tally.h"

#include "core/fast_scan.h"
#include "base/crlf.h"

namespace litseek {

bool block_tally_applies(const PreparedSearch& s) {
  const SearchOptions& o = s.options;
  return !o.names_only && (o.count_only || !o.invert) && s.pattern_length != 0 &&
         s.byte_pattern.length == s.pattern_length;
}

void tally_block(const void* search, const unsigned char* data, std::size_t n, BlockTally* out,
                 TalliedLine* list) {
  const PreparedSearch& s = *static_cast<const PreparedSearch*>(search);
  *out = BlockTally{};
  // The first line start: just after the first CR LF (one whose LF is
  // data[0] began in the block before).
  const std::size_t first_lf = lf_after_cr(data, 1, n);
  if (first_lf >= n) return;
  const std::size_t from = first_lf + 1;
  const std::size_t end = after_last_crlf(data, from, n);
  if (end == from) return;

  const SearchOptions& o = s.options;
  const bool invert = o.invert != 0;
  const bool counting = o.line_numbers || invert;
  const bool listing = !o.count_only;
  std::uint64_t lines = 0, selected = 0;
  std::uint32_t listed = 0;
  std::size_t cursor = from;
  while (cursor < end) {
    const FoundPiece found = find_piece(s, data, cursor, end, counting);
    lines += found.passed;
    if (invert) selected += found.passed;
    if (found.hit >= end) break;
    if (found.ends_data) return;  // the search's own: the reader ends the data there
    if (invert ? found.at < 0 : found.at >= 0) {
      ++selected;
      if (listing) {
        if (listed == tallied_lines_most) return;  // more than the list holds
        list[listed++] = TalliedLine{static_cast<std::uint32_t>(found.start),
                                     static_cast<std::uint16_t>(found.length),
                                     static_cast<std::uint16_t>(found.at),
                                     static_cast<std::uint32_t>(lines)};
      }
    }
    ++lines;
    cursor = found.next;
  }
  out->ok = true;
  out->from = static_cast<std::uint32_t>(from);
  out->to = static_cast<std::uint32_t>(end);
  out->lines = lines;
  out->selected = selected;
  out->listed = listed;
}

}  // namespace litseek
