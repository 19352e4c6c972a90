// Fuzz target: the command-tail tokenizer.
//
// Input: the first byte picks the quote character (bit 0: '"', else blank),
// whether the round trip drops its last piece (bit 1), a program path longer
// than 100 characters (bit 2), and seeds the order of the argv fetches (all
// of it); the rest is the tail.
//
// Properties, on the tail as given:
// - each_arg hands out what an independent splitter written from the rules
//   gives, each argument at most 100 characters, its first 100 when longer,
//   and the cut flag set exactly for those;
// - argc() equals the number handed out, and stays so on a second call;
// - argv(i) equals the i-th handed out, with its cut flag: ascending (one
//   pass over the tail in all, counted by tokenizer_chars_read), and in a few
//   random orders with repeats, steps back and indices out of range, since
//   argv resumes where its last fetch ended;
// - argv(0) is the program path (its first 100 characters, cut when longer),
//   argv(-1) and argv(argc() + 1) are empty and not cut;
// - each_arg ends at once when its body says stop;
// - args gives the tail whole.
// And the round trip: the rest split at 0xFF bytes into a list, formed into
// a tail with form_command_tail, splits under the double quote into exactly
// that list, each argument longer than 100 bytes cut to 100 and marked cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args/tokenizer.h"
#include "core/driver.h"
#include "dos/dos.h"
#include "dos/host.h"

#define LITSEEK_FUZZ_TARGET "tokenizer fuzz"
#include "fuzz_check.h"

namespace litseek {
namespace {

struct Arg {
  std::string text;
  bool cut;
  bool operator==(const Arg&) const = default;
};

// The splitting rules, written again from their statement: blank and TAB end
// a non-empty argument, a comma ends any, q opens a section up to the next
// lone q (a doubled q stands for one), and a trailing empty argument is not
// handed out. Returns the arguments whole, uncut.
std::vector<std::string> reference_split(std::string_view tail, char q) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < tail.size()) {
    char c = tail[i++];
    if (c == ' ' || c == '\t') {
      if (!current.empty()) {
        out.push_back(current);
        current.clear();
      }
    } else if (c == ',') {
      out.push_back(current);
      current.clear();
    } else if (c == q) {
      while (i < tail.size()) {
        char d = tail[i++];
        if (d != q) {
          current += d;
        } else if (i < tail.size() && tail[i] == q) {
          current += q;
          ++i;
        } else {
          break;
        }
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::vector<Arg> as_handed_out(const std::vector<std::string>& whole) {
  std::vector<Arg> out;
  for (const std::string& a : whole)
    out.push_back(Arg{a.substr(0, bounded_capacity), a.size() > bounded_capacity});
  return out;
}

std::vector<Arg> collect() {
  std::vector<Arg> got;
  each_arg([&](const BoundedString& a, bool cut) {
    REQUIRE(a.length <= bounded_capacity, a.length);
    got.push_back(Arg{std::string(bounded_view(a)), cut});
    return Step::go_on;
  });
  return got;
}

Arg fetch(std::int64_t n) {
  BoundedString s;
  s.length = 7;  // anything but the answer
  bool cut = true;
  argv(n, s, &cut);
  REQUIRE(s.length <= bounded_capacity, s.length);
  return Arg{std::string(bounded_view(s)), cut};
}

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::int64_t in(std::int64_t lo, std::int64_t hi) {  // lo..hi inclusive
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

const std::string short_path = "/usr/bin/litseek";
const std::string long_path = "/opt/" + std::string(120, 'p') + "/litseek";

void use_tail(const char* tail, std::size_t length, char q) {
  reset_program_state();
  host_use_posix();
  program_record.tail = tail;
  program_record.tail_length = length;
  quote_char = q;
}

// Every property of the tokenizer on the tail now recorded.
void check_tail(const std::vector<Arg>& expected, const std::string& path, Rng& rng) {
  const std::int64_t count = static_cast<std::int64_t>(expected.size());

  REQUIRE(collect() == expected);
  REQUIRE(argc() == count, argc(), count);
  REQUIRE(argc() == count);

  tokenizer_chars_read = 0;
  for (std::int64_t i = 1; i <= count; ++i) REQUIRE(fetch(i) == expected[i - 1], i);
  REQUIRE((fetch(count + 1) == Arg{"", false}));
  REQUIRE(tokenizer_chars_read <= program_record.tail_length, tokenizer_chars_read,
          program_record.tail_length);

  REQUIRE((fetch(0) == Arg{path.substr(0, bounded_capacity), path.size() > bounded_capacity}));
  REQUIRE((fetch(-1) == Arg{"", false}));
  REQUIRE((fetch(count + 1) == Arg{"", false}));
  REQUIRE((fetch(INT64_MIN) == Arg{"", false}));

  for (int order = 0; order < 4; ++order) {
    // A bounded number: each step back scans the tail from its start.
    int fetches = 2 + static_cast<int>(rng.in(0, std::min<std::int64_t>(2 * count + 4, 30)));
    for (int f = 0; f < fetches; ++f) {
      std::int64_t i = rng.in(-2, count + 2);
      Arg want = (i >= 1 && i <= count) ? expected[i - 1]
                 : i == 0 ? Arg{path.substr(0, bounded_capacity), path.size() > bounded_capacity}
                          : Arg{"", false};
      REQUIRE(fetch(i) == want, i, count);
    }
  }

  if (count > 0) {
    std::int64_t stop_after = rng.in(1, count);
    std::int64_t calls = 0;
    each_arg([&](const BoundedString& a, bool cut) {
      ++calls;
      REQUIRE(calls <= stop_after, calls, stop_after);
      REQUIRE((Arg{std::string(bounded_view(a)), cut} == expected[calls - 1]), calls);
      return calls == stop_after ? Step::stop : Step::go_on;
    });
    REQUIRE(calls == stop_after, calls, stop_after);
  }

  std::string whole;
  args(whole);
  REQUIRE(whole == std::string_view(program_record.tail, program_record.tail_length));
}

}  // namespace
}  // namespace litseek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace litseek;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const std::size_t rest_length = size - 1;
  const char q = (control & 1) ? '"' : ' ';
  const std::string& path = (control & 4) ? long_path : short_path;

  std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001B3ull;
  Rng rng{seed | 1};

  // The tail as given.
  use_tail(rest, rest_length, q);
  program_record.path = path.c_str();
  check_tail(as_handed_out(reference_split(std::string_view(rest, rest_length), q)), path, rng);

  // The round trip of a list of arguments through the formed tail.
  std::vector<std::string_view> list;
  std::string_view remaining(rest, rest_length);
  for (;;) {
    std::size_t at = remaining.find('\xFF');
    list.push_back(remaining.substr(0, at));
    if (at == std::string_view::npos) break;
    remaining.remove_prefix(at + 1);
  }
  if (control & 2) list.pop_back();
  const std::string formed = form_command_tail(list);
  use_tail(formed.data(), formed.size(), '"');
  program_record.path = path.c_str();
  std::vector<std::string> whole(list.begin(), list.end());
  const std::vector<Arg> expected = as_handed_out(whole);
  REQUIRE(collect() == expected, static_cast<long>(expected.size()));
  check_tail(expected, path, rng);

  program_record = ProgramRecord{};
  return 0;
}
