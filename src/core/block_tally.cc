// The count of a block of a large file, made where the block is read.
//
// For a run that prints, each selected piece is listed with its place, its
// length, its match and the line pieces before it in the block, and the
// search reports them in order as it would have found them.
//
// The block's complete pieces begin at its first piece start: where the
// block's grid is known (where the pieces of the line at its first byte are
// cut), the first cut of that line in the block, or the line's end where it
// comes first; where it is not, just after the block's first CR LF. The
// bytes before belong to a piece that began in the block before, which the
// search reads itself. From there the pieces are the very pieces the search
// would meet, up to the last complete one, and they are counted as
// fast_scan counts them: the occurrences found by the byte finder, each
// piece holding one matched by the line matcher, the pieces between counted
// where the count needs them.
#include "core/block_tally.h"

#include <algorithm>

#include "core/byte_finder.h"
#include "core/fast_scan.h"
#include "base/crlf.h"

namespace litseek {

bool block_tally_applies(const PreparedSearch& s) {
  const SearchOptions& o = s.options;
  return (o.count_only || !o.invert) && s.pattern_length != 0 &&
         s.byte_pattern.length == s.pattern_length;
}

namespace {

constexpr std::size_t piece = piece_bytes;

// The first piece start in data[0..n) under grid, or n when the block
// cannot tell.
std::size_t first_piece_start(const unsigned char* data, std::size_t n, const BlockGrid& grid) {
  if (!grid.known) return std::min(lf_after_cr(data, 1, n) + 1, n);
  if (grid.after_cr && n > 0 && data[0] == lf) return 1;  // a CR LF across the blocks' edge
  if (grid.origin >= 0) return 0;  // the block begins a line
  // The line's first cut in the block, unless its CR LF comes before it or
  // right at it (taken with the piece before the cut).
  const auto back = static_cast<std::size_t>(-grid.origin);
  const std::size_t cut = (piece - back % piece) % piece;
  if (cut + 2 > n) return n;
  const std::size_t lf_at = lf_after_cr(data, 1, cut + 2);
  return lf_at < cut + 2 ? lf_at + 1 : cut;
}

}  // namespace

void tally_block(const void* search, const unsigned char* data, std::size_t n,
                 std::size_t block_lines_end, const BlockGrid& grid, BlockTally* out,
                 TalliedLine* list) {
  const PreparedSearch& s = *static_cast<const PreparedSearch*>(search);
  *out = BlockTally{};
  const std::size_t from = first_piece_start(data, n, grid);
  if (from >= n) return;
  // The end of the last complete piece, as the read-ahead finds it (its
  // lines end from `from` on).
  const std::size_t lines_end = block_lines_end >= from + 2 ? block_lines_end : from;
  const std::size_t end = complete_pieces_end(lines_end, n, piece);
  if (end <= from) return;

  const SearchOptions& o = s.options;
  const bool invert = o.invert != 0;
  const bool counting = o.line_numbers || invert;
  // Names only lists none: a block that holds no selected piece is passed
  // over, one that holds one is the search's own (its stop ends the file).
  const bool listing = !o.count_only && !o.names_only;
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
