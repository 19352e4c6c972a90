#pragma once
#include <cstdint>

#include "base/step.h"

namespace litseek {

// Selected lines over the whole run (64-bit on this platform).
extern std::uint64_t match_count;

// Counts the current line of the scan and writes its report line in the
// layout the options choose. Step::stop ends the scan of the file (names
// only); the caller still closes it. The line's text is LineBuffer's, or
// text's where it is given (a line the whole-buffer search reports where
// it lies, without copying it first).
Step report_line(std::uint16_t offset, const char* text = nullptr);

void reset_match_report_state();

}  // namespace litseek
