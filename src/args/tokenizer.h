#pragma once
#include <cstdint>
#include <string>

#include "base/bounded_string.h"
#include "base/function_ref.h"
#include "base/step.h"

namespace litseek {

// The splitting of the command tail (recorded at start in program_record).

extern char quote_char;            // blank (no quoting) until the options set '"'
extern std::int64_t argc_cache;    // -1 until the first argc

// Calls body once per argument, left to right; it may end the walk early.
// cut tells that the argument was longer than 100 characters and holds only
// its first 100. The argument is valid only during the call.
void each_arg(function_ref<Step(const BoundedString& argument, bool cut)> body);

// The number of arguments (cached after the first call).
std::int64_t argc();

// Copies argument n into result: 0 the program path, 1..argc() the
// arguments, anything else the empty string. *cut, when given, tells that
// the argument was cut to 100 characters. Fetching arguments in ascending
// order costs time in proportion to the tail, not to n times it.
void argv(std::int64_t n, BoundedString& result, bool* cut = nullptr);

// The whole tail, unsplit.
void args(std::string& result);

// Characters of the tail the splitter has read since the last reset: lets a
// test check that a walk over the arguments stays one pass over the tail.
extern std::uint64_t tokenizer_chars_read;

// quote_char back to blank, argc_cache to -1, the resume point of argv
// forgotten. The tail is recorded once per run; whoever records another
// (a test) resets this state, as the cached count requires anyway.
void reset_tokenizer_state();

}  // namespace litseek
