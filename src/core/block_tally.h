#pragma once
#include <cstddef>

#include "core/prepared_search.h"
#include "dos/dos.h"

namespace litseek {

// The count of a block of a large file, made by a worker of the block ring
// while the program goes on: the complete lines of each block are counted (and,
// for a run that prints, the selected ones listed) where the block is read,
// and the whole-buffer search takes the block's tally instead of searching
// it. A block is left to the search (not ok) when it holds a piece of
// nothing but Ctrl-Z bytes, no complete piece (or, where its grid is not
// known, no CR LF), or more selected pieces than the list holds.

// Counts data[0..n) as the whole-buffer search counts the same pieces, and
// lists the selected ones unless the run only counts: search is the
// PreparedSearch the tallies were asked for with, grid the block's,
// lines_end just after its last CR LF (0: none). Reads only the block and
// that search, writes only *out and list (any thread).
void tally_block(const void* search, const unsigned char* data, std::size_t n,
                 std::size_t lines_end, const BlockGrid& grid, BlockTally* out,
                 TalliedLine* list);

// Whether the options of s let tallies stand in for the search (for names
// only, the tallies of blocks without a selected piece), and so whether the
// workers make them.
bool block_tally_applies(const PreparedSearch& s);

}  // namespace litseek
