#pragma once
#include <cstddef>

#include "dos/dos.h"

namespace litseek {

// The count of a block of a large file, made by a read-ahead worker while
// the program goes on: for a run that only counts, the complete lines of
// each block are counted where the block is read, and the whole-buffer
// search adds the block's tally instead of searching it. A block is left to
// the search (not ok) when it holds a Ctrl-Z byte, a line of more than 1024
// bytes with an occurrence, or no CR LF.

// Counts data[0..n) as the whole-buffer search counts the same lines: reads
// only the block and the prepared search, writes only *out (any thread).
void tally_block(const unsigned char* data, std::size_t n, BlockTally* out);

// Whether the options in force let tallies stand in for the search (a
// count, and nothing printed), and so whether the workers make them.
bool block_tally_applies();

}  // namespace litseek
