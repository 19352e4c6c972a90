/*
 * Tests of the line matcher and the file scan built on it, from the prepared tables up to the
 * written report. Tests call set_search first, because matching and scanning read the shared
 * prepared search that it fills. Fixed tables pin down skip values, step-by-step traces and edge
 * cases, then seeded random lines are compared with a naive search and with grep. The last group
 * writes bytes to a temporary file, scans it through both scan paths and checks the recorded
 * output, the running match count and the file position.
 */
#include "core/line_matcher.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fast_scan.h"
#include "core/file_scan.h"
#include "core/match_report.h"
#include "core/options.h"
#include "io/line_reader.h"
#include "io/output_stream.h"
#include "io/program.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "base/text.h"
#include "testutil.h"

namespace litseek {
namespace {

using namespace std::string_view_literals;
using test::LitseekTest;
using test::TempDir;

// Returns the zero-based offset of the match, or -1, under whatever search set_search prepared
// last.
int match(std::string_view line) {
  return match_line(prepared_search(), line.data(), static_cast<int>(line.size()));
}

// The cast keeps bytes such as 0xE9 from becoming negative table indexes where char is signed.
std::uint16_t skip(char c) { return prepared_search().SkipTable[static_cast<unsigned char>(c)]; }

class LineMatcher : public LitseekTest {};

// A skip is the distance from a byte's last occurrence to the pattern's end, or the full pattern
// length for a byte that does not occur. The final byte holds LARGE instead, which is 1025 plus
// the length, here 1025 + 4 = 1029. Adding it to a position goes past the end of even a 1024-byte
// line, so it cannot be confused with an ordinary skip.
TEST_F(LineMatcher, TablesOfTheWorkedExamples) {
  const PreparedSearch& s = set_search("", "abab");
  EXPECT_EQ(s.pattern_length, 4);
  EXPECT_EQ(s.LARGE, 1029);
  EXPECT_EQ(skip('a'), 1);
  EXPECT_EQ(skip('b'), 1029);
  // Samples bytes outside the pattern, with both ends of the table and a high byte among them;
  // each lets the search move on by all 4 positions.
  for (int b : {0, int{' '}, int{'A'}, int{'c'}, 0xE1, 255}) EXPECT_EQ(s.SkipTable[b], 4) << b;

  set_search("", "them");
  EXPECT_EQ(skip('t'), 3);
  EXPECT_EQ(skip('h'), 2);
  EXPECT_EQ(skip('e'), 1);
  EXPECT_EQ(skip('m'), 1029);
  EXPECT_EQ(skip(' '), 4);

  // The last occurrence decides; the final byte still holds the sentinel
  // even when it also occurs earlier.
  set_search("", "abcab");
  // The second 'a' is at position 4 of 5, giving 5 - 4 = 1; the first would have given 4 and could
  // jump over a match.
  EXPECT_EQ(skip('a'), 1);
  EXPECT_EQ(skip('b'), 1030);
  EXPECT_EQ(skip('c'), 2);

  set_search("", "");
  // s still refers to the one prepared search, so it shows the values of the newest set_search
  // call and not those of "abab".
  EXPECT_EQ(s.pattern_length, 0);
  EXPECT_EQ(s.LARGE, 1025);
}

// Under ignore case the skip table is indexed by folded bytes, so a line byte has to pass through
// CaseMap before its skip is looked up.
TEST_F(LineMatcher, IgnoreCaseStoresThePatternUpperCased) {
  const PreparedSearch& s = set_search("i", "th\xe9me[");
  EXPECT_EQ(bounded_view(s.pattern), "TH\xe9ME["sv);
  EXPECT_EQ(skip('T'), 5);
  EXPECT_EQ(skip('M'), 2);
  EXPECT_EQ(skip('E'), 1);
  EXPECT_EQ(skip('t'), 6);  // the lower-case byte is not in the pattern
  EXPECT_EQ(skip('['), 1031);
  for (int b = 0; b < 256; ++b) {
    // Only the 26 ASCII letters fold. Bytes next to the letter ranges, such as '[' and '{', and
    // bytes from 128 up map to themselves.
    const int folded = (b >= 'a' && b <= 'z') ? b - 32 : b;
    EXPECT_EQ(s.CaseMap[b], folded) << b;
  }
  // Without ignore case the map must return to the identity, leaving no folding behind from the
  // previous search.
  set_search("", "abc");
  for (int b = 0; b < 256; ++b) EXPECT_EQ(s.CaseMap[b], b) << b;
}

using Trace = std::vector<std::pair<MatchEvent, unsigned>>;

// Runs the traced matcher and returns its events in order, with the match offset passed back
// through the pointer. The positions in the trace count from 1, while the offset counts from 0.
Trace trace_of(std::string_view line, int* offset) {
  Trace trace;
  *offset = match_line_traced(prepared_search(), line.data(), static_cast<int>(line.size()),
                              [&](MatchEvent e, unsigned k) { trace.emplace_back(e, k); });
  return trace;
}

// Short names for the expected traces. A fetch looks up the skip of the byte at a position, a
// candidate is a position where the pattern's last byte was found, compares walk backwards from
// there, and a shift gives the position where the search resumes.
constexpr MatchEvent fetch = MatchEvent::fetch;
constexpr MatchEvent candidate = MatchEvent::candidate;
constexpr MatchEvent compare = MatchEvent::compare;
constexpr MatchEvent word_reject = MatchEvent::word_reject;
constexpr MatchEvent shift = MatchEvent::shift;

// The match ends at position 7, so the offset is 7 - 4 = 3. After the mismatch on the blank at 3,
// its skip of 4 leads to 7, which beats the minimum of one past the candidate, 5 + 1 = 6. Without
// that minimum a small skip could send the search back to a position already tried.
TEST_F(LineMatcher, WorkedExampleOneStepByStep) {
  set_search("", "abab");
  int offset = 0;
  const Trace trace = trace_of("xx abab abab", &offset);
  const Trace expected = {
      {fetch, 4},     {fetch, 5},                    // 'a' adds 1, 'b' the sentinel
      {candidate, 5}, {compare, 4}, {compare, 3},    // ' ' differs from 'b'
      {shift, 7},                                    // max(3 + 4, 6)
      {fetch, 7},     {candidate, 7}, {compare, 6}, {compare, 5}, {compare, 4},
  };
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(offset, 3);
}

// The first "them" ends at 8 but runs on into "theme", so the word test refuses it after all bytes
// have compared equal. The search must then go on from 9 and not give up: skips of 1, 4 and 1 lead
// through 10 and 14 to 15, and 15 - 4 = 11.
TEST_F(LineMatcher, WorkedExampleTwoStepByStep) {
  set_search("w", "them");
  int offset = 0;
  const Trace trace = trace_of("the theme: them", &offset);
  const Trace expected = {
      {fetch, 4},      {fetch, 8},      {candidate, 8}, {compare, 7}, {compare, 6},
      {compare, 5},    {word_reject, 4},                  // 'e' follows 'them'
      {shift, 9},                                          // 4 + 4 < limit 9
      {fetch, 9},      {fetch, 10},     {fetch, 14},    {fetch, 15},
      {candidate, 15}, {compare, 14},   {compare, 13},  {compare, 12},
  };
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(offset, 11);

  set_search("i", "theme");
  // The folded pattern ends in 'E'. Position 5 holds 'r' with skip 5, position 10 holds 'M' with
  // skip 1, and the candidate at 11 gives offset 11 - 5 = 6.
  EXPECT_EQ(match("Their THEME"), 6);
  EXPECT_EQ(match("their theme"), 6);
}

TEST_F(LineMatcher, AnchoredStartTriesOneCandidate) {
  set_search("^", "them");
  int offset = 0;
  // Position 4 holds 'h', whose skip of 2 leads to the 'm' at 6. A match at the start would have
  // to end at 4, so the search gives up without comparing or looking at the later occurrence.
  const Trace trace = trace_of("x them them", &offset);
  EXPECT_EQ(offset, -1);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), std::make_pair(candidate, 6u));  // ends at 6, not 4: done
}

// One row of the edge-case table; offset counts from 0 and is -1 for no match. Pattern and line
// are views so that they can hold NUL bytes, and they do not own their text, which must outlive
// the table.
struct MatchCase {
  const char* name;
  std::string_view pattern;
  const char* options;
  std::string_view line;
  int offset;
};

// Defined ahead of the strings and the table that use it, since these objects are initialized in
// order of definition within a source file.
const std::string long_pattern = [] {
  std::string p;
  for (int i = 0; i < 100; ++i) p += static_cast<char>('a' + i % 26);
  return p;
}();
// 924 + 100 bytes make exactly 1024, the longest line tried here.
const std::string long_line = std::string(924, 'x') + long_pattern;
// Same length, but the last byte of the only near occurrence is wrong, so nothing may match up to
// the very end of the line.
const std::string long_decoy = std::string(924, 'x') + long_pattern.substr(0, 99) + "_";

// Literals with embedded NULs need the sv suffix, since a plain literal converted to a view would
// end at the first NUL. Some literals are split after a hex escape because a following 'a', 'b' or
// 'c' would be read as another hex digit.
const MatchCase match_cases[] = {
    {"EmptyLineEmptyPattern", "", "", "", 0},
    {"EmptyLineEmptyPatternAllOptions", "", "i^$w", "", 0},
    {"EmptyLine", "ab", "", "", -1},
    {"EmptyLineAnchored", "ab", "^$w", "", -1},
    {"EmptyPatternEveryLine", "", "", "xyz", 0},
    {"EmptyPatternIgnoresAnchorsAndWord", "", "^$w", "a b", 0},
    {"ShorterThanPattern", "abc", "", "ab", -1},
    {"ShorterThanPatternEndAnchor", "abc", "$", "bc", -1},
    {"LengthEqualSame", "abc", "", "abc", 0},
    {"LengthEqualDiffers", "abc", "", "abd", -1},
    {"LengthEqualDiffersFirst", "abc", "", "xbc", -1},
    {"LengthEqualFolded", "abc", "i", "aBC", 0},
    {"BothAnchorsEqual", "abc", "^$", "abc", 0},
    {"BothAnchorsLonger", "abc", "^$", "abcabc", -1},
    {"BothAnchorsPrefixed", "abc", "^$", "xabc", -1},
    {"StartAnchorNotAtStart", "them", "^", "x them", -1},
    {"StartAnchorAtStart", "them", "^", "them x", 0},
    {"StartAnchorRepeat", "ab", "^", "abab", 0},
    {"StartAnchorFirstFailsVerify", "aab", "^", "xab aab", -1},
    {"EndAnchor", "cab", "$", "abcabcab", 5},
    {"EndAnchorNotAtEnd", "cab", "$", "abcabx", -1},
    {"Unanchored", "cab", "", "abcabcab", 2},
    {"StartAnchorWordFollowedByUnderscore", "them", "^w", "them_all them", -1},
    {"WordSkipsToLaterOccurrence", "them", "w", "them_all them", 9},
    {"OverlapLeftmost", "aaa", "", "aaaa", 0},
    {"OverlapEndAnchor", "aaa", "$", "aaaa", 1},
    {"OverlapAfterFailure", "abab", "", "abaabab", 3},
    {"WordUnderscoreBefore", "ab", "w", "_ab", -1},
    {"WordDigitBefore", "ab", "w", "1ab", -1},
    {"WordDigitAfter", "ab", "w", "ab9", -1},
    {"WordLetterAfter", "ab", "w", "abc", -1},
    {"WordMinusAndDot", "ab", "w", "-ab.", 1},
    {"WordColons", "ab", "w", ":ab:", 1},
    {"WordHighBytes", "ab", "w", "\x80" "ab\xff", 1},
    {"WordHighBytesBothEnds", "ab", "w", "\xe9" "ab\xe9", 1},
    {"WordAtStartRightSideOnly", "ab", "w", "ab x", 0},
    {"WordAtEndLeftSideOnly", "ab", "w", "x ab", 2},
    {"WordWholeLine", "ab", "w", "ab", 0},
    {"WordSecondOccurrence", "ab", "w", "xab ab", 4},
    {"WordNoneQualifies", "ab", "w", "abab_ab", -1},
    {"WordPatternOfPunctuation", "-", "w", "a- -", 3},
    {"CaseExactWithout", "abc", "", "ABC", -1},
    {"CaseFoldsLetters", "Abc", "i", "xaBc", 1},
    {"CaseHighBytesExact", "\xe9", "i", "\xc9", -1},
    {"CaseHighBytesSame", "\xe9", "i", "a\xe9", 1},
    {"CaseBracketNotBrace", "[", "i", "{", -1},
    {"CaseAtNotBacktick", "@", "i", "`", -1},
    {"CaseBraceNotBracket", "{", "i", "[", -1},
    {"CaseWordFoldedEnds", "AB", "iw", "xab ab", 4},
    {"LongLinePatternAtEnd", long_pattern, "", long_line, 924},
    {"LongLinePatternAtEndAnchored", long_pattern, "$", long_line, 924},
    {"LongLineDecoyOnly", long_pattern, "", long_decoy, -1},
    {"NulInLine", "a\0b"sv, "", "x\0a\0b"sv, 2},
    {"CrInLine", "b\r", "", "ab\rc", 1},
    {"CtrlZInLine", "\x1a" "c", "", "ab\x1a" "c", 2},
    {"NulIsNotWord", "ab", "w", "\0ab\0"sv, 1},
};

// Each row again with filler bytes before and after the line (the filler
// '~' is in no row and is not a word character): an unanchored match moves
// with the filler in front; an anchor at a padded side refuses the line.
TEST_F(LineMatcher, EdgeCasesWithFiller) {
  for (const MatchCase& c : match_cases) {
    SCOPED_TRACE(c.name);
    set_search(c.options, c.pattern);
    const std::string_view options = c.options;
    for (std::size_t before = 0; before <= 3; ++before) {
      for (std::size_t after = 0; after <= 3; ++after) {
        // Keeps the padded line within 1024 bytes; the rows with 1024-byte lines therefore run
        // only without filler.
        if (c.line.size() + before + after > 1024) continue;
        SCOPED_TRACE("filler " + std::to_string(before) + "+" + std::to_string(after));
        const std::string line =
            std::string(before, '~') + std::string(c.line) + std::string(after, '~');
        // A row with offset 5 and two filler bytes in front expects 7. A row without a match still
        // expects none, because the filler cannot complete a pattern.
        int expected = c.offset < 0 ? -1 : c.offset + static_cast<int>(before);
        if (expected >= 0 && options.find('^') != std::string_view::npos && before > 0)
          expected = -1;
        if (expected >= 0 && options.find('$') != std::string_view::npos && after > 0)
          expected = -1;
        // Comes last to override the anchor rules above: the empty pattern matches at 0 whatever
        // the options and the filler.
        if (c.pattern.empty()) expected = 0;
        // The line in a block of its own size: a read outside it is caught
        // in the sanitizer build.
        auto exact = std::make_unique<char[]>(line.size() + (line.empty() ? 1 : 0));
        // Copies by length and adds no terminator, so the matcher has only the given length to
        // tell it where the line ends.
        std::copy(line.begin(), line.end(), exact.get());
        EXPECT_EQ(match_line(prepared_search(), exact.get(), static_cast<int>(line.size())),
                  expected);
      }
    }
  }
}

// ---- The property test: match_line against a naive leftmost search.

bool word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Subtracting 32 turns 'a' to 'z' into 'A' to 'Z'. It is written out here and not taken from
// CaseMap, so an error in that table shows up as a disagreement.
unsigned char fold(unsigned char c, bool ignore_case) {
  return (ignore_case && c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// The offset of the leftmost occurrence that satisfies every chosen
// condition, or -1; the empty pattern is at offset 0 of every line.
int naive_offset(std::string_view line, std::string_view pat, std::string_view options) {
  // Options are single letters in any order, so a plain search for the letter is enough.
  auto has = [&](char letter) { return options.find(letter) != std::string_view::npos; };
  if (pat.empty()) return 0;
  const bool i = has('i');
  // Adding to the left side avoids the unsigned wrap that line.size() - pat.size() would give for
  // a line shorter than the pattern; the loop then does not run at all.
  for (std::size_t at = 0; at + pat.size() <= line.size(); ++at) {
    bool equal = true;
    for (std::size_t x = 0; x < pat.size() && equal; ++x)
      equal = fold(static_cast<unsigned char>(line[at + x]), i) ==
              fold(static_cast<unsigned char>(pat[x]), i);
    if (!equal) continue;
    const std::size_t end = at + pat.size();
    if (has('^') && at != 0) continue;
    if (has('$') && end != line.size()) continue;
    // The edge of the line counts as a word boundary. For "ab" in "xab ab", the occurrence at 1
    // has 'x' before it and is passed over; the one at 4 has a blank before it and the line's end
    // after it, so 4 is returned.
    if (has('w') && ((at > 0 && word_byte(static_cast<unsigned char>(line[at - 1]))) ||
                     (end < line.size() && word_byte(static_cast<unsigned char>(line[end])))))
      continue;
    return static_cast<int>(at);
  }
  return -1;
}

// The alphabet must not be empty, or size() - 1 would wrap. A character listed several times is
// drawn that much more often.
std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t length) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += alphabet[pick(rng)];
  return s;
}

// Takes each letter with even odds and keeps the given order, so all combinations can turn up, the
// empty one included.
std::string random_options(std::mt19937& rng, std::string_view letters) {
  std::string options;
  for (char c : letters)
    if (rng() % 2) options += c;
  return options;
}

TEST_F(LineMatcher, AgreesWithNaiveSearch) {
  // A small alphabet makes occurrences, near misses and word edges common;
  // 'A' and 'a' meet under ignore case, '\xe1' and '\xc1' must not.
  constexpr std::string_view alphabet = "aaabbA_ -1\xe1\xc1\0"sv;
  // A fixed seed repeats the same cases on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240517);
  int cases = 0, matched = 0;
  for (int round = 0; round < 200000; ++round) {
    // Every fiftieth line may have 0 to 1024 bytes; the rest stay below 24, which keeps the many
    // rounds quick and makes line edges count more often.
    const std::size_t line_length = round % 50 == 0 ? rng() % 1025 : rng() % 24;
    const std::string line = random_text(rng, alphabet, line_length);
    std::string pat;
    if (round % 3 == 0 && !line.empty()) {  // a piece of the line itself
      const std::size_t from = rng() % line.size();
      // Takes 1 to 6 bytes without running past the line: at the last byte the minimum is 1, the
      // remainder is 0 and the piece has one byte. The minimum is never 0 because from is below
      // the line's size.
      pat = line.substr(from, 1 + rng() % std::min<std::size_t>(6, line.size() - from));
    } else {
      pat = random_text(rng, alphabet, rng() % 5);
    }
    const std::string options = random_options(rng, "i^$w");
    set_search(options, pat);
    const int expected = naive_offset(line, pat, options);
    int got;
    if (round % 2 == 0) {
      // Exactly the line's own bytes, for the sanitizer build.
      auto exact = std::make_unique<char[]>(line.size() + 1);
      std::copy(line.begin(), line.end(), exact.get());
      got = match_line(prepared_search(), exact.get(), static_cast<int>(line.size()));
    } else {
      // The line between copies of the pattern: a read outside the line
      // would find them and give a wrong answer in any build.
      const std::string around = pat + pat + pat;
      // For pattern "ab" and line "x" the block is "abababxababab", and the matcher is given
      // offset 6 with length 1. The right answer is -1 although occurrences touch the line on both
      // sides.
      const std::string block = around + line + around;
      got = match_line(prepared_search(), block.data() + around.size(),
                       static_cast<int>(line.size()));
    }
    ++cases;
    if (expected >= 0) ++matched;
    if (got != expected) {
      ADD_FAILURE() << "pattern '" << pat << "' options '" << options << "' line '" << line
                    << "': got " << got << ", naive " << expected;
      if (cases > 20) return;
    }
  }
  RecordProperty("cases", cases);
  std::printf("[ figures  ] %d random cases against the naive search, %d with a match\n", cases,
              matched);
}

// ---- GNU grep as a second oracle for which lines are selected.

// The numbers of the lines that grep -n printed.
std::vector<int> grep_selected(const std::string& output) {
  // Each output line starts with its number and a colon, and atoi stops at the colon: "3:ab" and
  // "12:x" give 3 and 12. Going from newline to newline by position lets NUL bytes in the text
  // pass.
  std::vector<int> numbers;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    numbers.push_back(std::atoi(output.c_str() + at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return numbers;
}

TEST_F(LineMatcher, SelectsTheLinesGnuGrepSelects) {
  if (!test::have_program("grep")) GTEST_SKIP() << "grep is not installed";
  // No CR, LF or Ctrl-Z: the LF copies must hold the same lines as the
  // program would read from CR LF files.
  constexpr std::string_view alphabet = "aabbAB_ -.1\xe9\xc9\0"sv;
  std::mt19937 rng(7754);
  TempDir dir;
  int runs = 0, decisions = 0, disagreements = 0;
  for (int file_round = 0; file_round < 30; ++file_round) {
    std::vector<std::string> lines;
    std::string lf_copy;
    for (int i = 0; i < 150; ++i) {
      // Every fortieth line has 900 to 1024 bytes, the others 0 to 29.
      const std::size_t length = i % 40 == 0 ? 900 + rng() % 125 : rng() % 30;
      lines.push_back(random_text(rng, alphabet, length));
      lf_copy += lines.back() + "\n";
    }
    const std::string path = dir.write("lines" + std::to_string(file_round), lf_copy);
    for (int run = 0; run < 40; ++run) {
      std::string pat;
      const std::string& from = lines[rng() % lines.size()];
      // Even runs cut 1 to 5 bytes out of a line, so that some line holds the pattern; odd runs
      // draw 0 to 3 random bytes.
      if (run % 2 == 0 && !from.empty()) {
        const std::size_t at = rng() % from.size();
        pat = from.substr(at, 1 + rng() % std::min<std::size_t>(5, from.size() - at));
      } else {
        pat = random_text(rng, alphabet, rng() % 4);
      }
      if (pat.find('\0') != std::string::npos) pat.clear();  // argv cannot carry NUL
      std::string letters = random_options(rng, "ivwx");
      // For an empty pattern the matcher ignores anchors and the word condition, while grep -x
      // would select only empty lines, so these options are left out of the comparison.
      if (pat.empty()) std::erase_if(letters, [](char c) { return c == 'w' || c == 'x'; });

      // -a keeps grep from treating the NUL bytes as a sign of a binary file, -F takes the pattern
      // literally, and -n prints the numbers that are compared.
      std::vector<std::string> args = {"-a", "-F", "-n"};
      std::string ours;
      for (char c : letters) {
        args.push_back(std::string("-") + c);
        // The matcher has no single letter for whole-line matching; both anchors together mean the
        // same as -x.
        if (c == 'x') {
          ours += "^$";
        } else {
          ours += c;
        }
      }
      // With -e a pattern that begins with '-' is not taken for an option, and -- does the same
      // for the path.
      args.insert(args.end(), {"-e", pat, "--", path});
      // env finds grep on PATH and sets the locale whatever ours holds.
      args.insert(args.begin(), {"LC_ALL=C", "grep"});
      const test::RunResult grep = test::run_program("/usr/bin/env", args);
      // Status 1 only means that no line was selected; a higher status is an error and would make
      // the comparison meaningless.
      ASSERT_TRUE(grep.status == 0 || grep.status == 1) << grep.err;

      set_search(ours, pat);
        std::vector<int> selected;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool found = match(lines[i]) >= 0;
        // The match result knows nothing of inversion, so it is applied here: a line counts if it
        // matches without v, or fails to match with v. Numbers start at 1 as in grep's output.
        if (found != (ours.find('v') != std::string::npos))
          selected.push_back(static_cast<int>(i + 1));
      }
      ++runs;
      decisions += static_cast<int>(lines.size());
      const std::vector<int> expected = grep_selected(grep.out);
      if (selected != expected) {
        ++disagreements;
        ADD_FAILURE() << "pattern '" << pat << "' grep options '" << letters << "': "
                      << selected.size() << " lines selected, grep " << expected.size();
        if (disagreements > 10) return;
      }
    }
  }
  RecordProperty("grep_runs", runs);
  std::printf("[ figures  ] %d grep runs, %d line decisions, %d disagreements\n", runs,
              decisions, disagreements);
}

// ---- scan_file on real files, the report recorded at the host; each test
// runs the line-by-line scan (the reference) and the whole-buffer search.

class ScanFile : public LitseekTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses the scan path through a global flag, which TearDown sets back to true so
  // that later tests do not inherit the choice.
  void SetUp() override {
    LitseekTest::SetUp();
    fast_scan_enabled = GetParam();
    test::start_recorded_scan(/*unbuffered_output=*/true);
  }

  // Scans the file holding bytes under name "f" and returns what reached
  // standard output.
  std::string scan_bytes(std::string_view bytes) {
    const std::string path = dir_.write("f", bytes);
    // The report shows this short name, while the file is opened under its real path; expected
    // texts thus do not depend on the temporary directory.
    BoundedString name;
    bounded_assign(name, "f");
    BoundedString host_name;
    bounded_assign(host_name, path);
    const FileNumber f = fopen(host_name, "r");
    EXPECT_EQ(io_status, 0);
    scan_file(f, name);
    // The position has to be taken before the file is closed. It shows how far the scan advanced
    // through the file.
    after_scan_ = filepos(f);
    fclose(f);
    return test::take_written(1);
  }

  void TearDown() override {
    fast_scan_enabled = true;
    LitseekTest::TearDown();
  }

  TempDir dir_;
  std::uint64_t after_scan_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Paths, ScanFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WholeBuffer" : "LineByLine";
                         });

struct ScanCase {
  const char* name;
  std::string_view pattern;
  const char* options;
  std::string_view file;
  std::string_view report;
};

// The offsets are hexadecimal and count from the start of the file, line ends included. In
// "OffsetsOfMatches" the lines start at 0, 4 and 10, so the matches are at 0, 4 + 2 = 6 and 10,
// printed as A. Inverted lines have no match and show their start. The Ctrl-Z dropped from the
// printed line still counts, putting the next line at 2 + 1 + 2 = 5.
const ScanCase scan_cases[] = {
    {"Selected", "ab", "l", "xab\r\nno\r\n\r\nab\r\n", "f(1) xab\r\nf(4) ab\r\n"},
    {"Inverted", "ab", "lv", "xab\r\nno\r\n\r\nab\r\n", "f(2) no\r\nf(3) \r\n"},
    {"EmptyPattern", "", "l", "a\r\n\r\nb", "f(1) a\r\nf(2) \r\nf(3) b\r\n"},
    {"EmptyPatternInverted", "", "lv", "a\r\n\r\nb", ""},
    {"EmptyLineInverted", "x", "v", "\r\n", "f \r\n"},
    {"OffsetsOfMatches", "ab", "o", "ab\r\nxxab\r\nab", "f(#0)\r\nf(#6)\r\nf(#A)\r\n"},
    {"OffsetsInverted", "ab", "ov", "q\r\nab\r\n\r\nzz", "f(#0)\r\nf(#7)\r\nf(#9)\r\n"},
    {"OffsetAfterTrimmedCtrlZ", "b", "lo", "ab\x1a\r\nb\r\n", "f(1)(#1)\r\nf(2)(#5)\r\n"},
    {"CountOnly", "a", "c", "a\r\na\r\nb\r\n", ""},
};

TEST_P(ScanFile, SelectsAndReports) {
  for (const ScanCase& c : scan_cases) {
    SCOPED_TRACE(c.name);
    set_search(c.options, c.pattern);
    EXPECT_EQ(scan_bytes(c.file), c.report);
  }
}

TEST_P(ScanFile, LongLineIsMatchedPieceByPiece) {
  // 1025 bytes: a piece of 1024, then a line of 1 with its own number.
  set_search("lo", "y");
  // 1000 + 1 + 23 bytes fill the first piece. Its 'y' is at 1000, hex 3E8, and the one appended
  // below starts the second piece at 1024, hex 400.
  const std::string line = std::string(1000, 'x') + "y" + std::string(23, 'x');
  EXPECT_EQ(scan_bytes(line + "y\r\n"), "f(1)(#3E8)\r\nf(2)(#400)\r\n");
  set_search("", "xy");  // an occurrence across the cut is in neither piece
  EXPECT_EQ(scan_bytes(std::string(1023, 'a') + "xy\r\n"), "");
}

TEST_P(ScanFile, NamesOnlyStopsAtTheFirstReport) {
  std::string bytes = "no\r\nyes 1\r\n";
  // Together with "yes 1" this makes 1999 matching lines.
  for (int i = 2; i < 2000; ++i) bytes += "yes " + std::to_string(i) + "\r\n";
  set_search("nl", "yes");
  EXPECT_EQ(scan_bytes(bytes), "f\r\n");
  // The scan ends with the first match, so the count stays at 1 in spite of the many matching
  // lines after it.
  EXPECT_EQ(match_count, 1u);
  if (GetParam()) {
    // Nothing past the 512-byte block that held the first reported line was
    // taken (the file is about 20 KB).
    EXPECT_GE(after_scan_, 11u);
    EXPECT_LE(after_scan_, 512u);
  } else {
    // "no" and "yes 1" with their line ends take 4 + 7 = 11 bytes.
    EXPECT_EQ(after_scan_, 11u);  // the next line is the first one not read
  }
  set_search("cn", "yes");  // the count wins: every line, no name
  // Scans add to match_count, so it starts from zero here to count this scan alone.
  match_count = 0;
  EXPECT_EQ(scan_bytes(bytes), "");
  EXPECT_EQ(match_count, 1999u);
}

TEST_P(ScanFile, LineNumbersStartAgainPerFileAndCountsCarryOn) {
  set_search("lc", "a");
  scan_bytes("a\r\nb\r\na\r\n");
  scan_bytes("a\r\n");
  // Two matches in the first file and one in the second add up to 3.
  EXPECT_EQ(match_count, 3u);
  set_search("l", "a");
  EXPECT_EQ(scan_bytes("b\r\na\r\n"), "f(2) a\r\n");
  EXPECT_EQ(scan_bytes("a\r\n"), "f(1) a\r\n");
}

TEST_P(ScanFile, LineNumbersPast65535) {
  std::string bytes;
  for (int i = 1; i < 70000; ++i) bytes += "-\r\n";
  bytes += "hit\r\n";
  set_search("l", "hit");
  EXPECT_EQ(scan_bytes(bytes), "f(70000) hit\r\n");
}

}  // namespace
}  // namespace litseek
