#pragma once
#include <cstdint>

#include "core/byte_finder.h"
#include "core/options.h"
#include "base/bounded_string.h"

namespace litseek {

// The prepared search: the options, the pattern and the tables made from
// them, built once by prepare_search after the option letters are applied
// and read-only from then on. Whatever searches is handed it and reads
// nothing else of the run: the line-by-line scan, the whole-buffer search
// and the block tallies of the block ring's workers, on any thread.
// On cache lines of its own: the workers read it in their hottest loop, and
// a variable the program writes beside it would have them fetch it anew.
struct alignas(64) PreparedSearch {
  SearchOptions options;         // as the option letters set them
  BoundedString pattern;         // as compared: 'a'..'z' upper-cased under ignore case
  std::uint16_t pattern_length;  // m, 0..100
  std::uint16_t LARGE;           // m + 1025: the sentinel step
  unsigned char CaseMap[256];    // folds 'a'..'z' under ignore case, else the identity
  std::uint16_t SkipTable[256];  // the skip for each byte under the window's end
  BytePattern byte_pattern;      // the pattern as the byte finder searches it
  bool tallies;                  // the block ring's workers tally blocks with it
};

}  // namespace litseek
