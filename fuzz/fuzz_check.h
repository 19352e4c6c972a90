#pragma once
// What every fuzz target does when a property fails: say which, and abort,
// so libFuzzer keeps the input. A target defines LITSEEK_FUZZ_TARGET (its
// name in the message) before including this.
#include <cstdio>
#include <cstdlib>

#ifndef LITSEEK_FUZZ_TARGET
#error "define LITSEEK_FUZZ_TARGET before including fuzz_check.h"
#endif

namespace litseek {
namespace {

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, LITSEEK_FUZZ_TARGET ": %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

}  // namespace
}  // namespace litseek

#define REQUIRE(cond, ...)                                 \
  do {                                                     \
    if (!(cond)) fail(#cond __VA_OPT__(, ) __VA_ARGS__);   \
  } while (0)
