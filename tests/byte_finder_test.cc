// The byte finder on its own: occurrences against a naive search, through
// a case map and without, with the vector code and the scalar code; and the
// line pieces it counts against the reader's cuts.
#include "core/byte_finder.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace litseek {
namespace {

// The case map of ignore case: 'a'..'z' read as 'A'..'Z'.
struct UpperMap {
  unsigned char map[256];
  UpperMap() {
    for (int b = 0; b < 256; ++b) map[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 32 : b);
  }
};

// The first occurrence in text (through map when fold), or the first stop
// byte where that comes first (with stop_next, a stop byte followed by
// another, by stop_next or by nothing): the naive search the finder must
// agree with.
std::size_t naive_find(const std::string& text, const std::string& pat, const unsigned char* map,
                       bool fold, int stop, int stop_next = -1) {
  for (std::size_t p = 0; p < text.size(); ++p) {
    const auto next = p + 1 < text.size() ? static_cast<unsigned char>(text[p + 1]) : -1;
    if (stop >= 0 && static_cast<unsigned char>(text[p]) == stop &&
        (stop_next < 0 || next < 0 || next == stop || next == stop_next))
      return p;
    if (p + pat.size() > text.size()) continue;
    bool all = true;
    for (std::size_t j = 0; j < pat.size() && all; ++j) {
      const auto b = static_cast<unsigned char>(text[p + j]);
      all = (fold ? map[b] : b) == static_cast<unsigned char>(pat[j]);
    }
    if (all) return p;
  }
  return text.size();
}

// A copy of text that begins shift bytes past a 512-byte boundary: the
// counting steps are aligned to memory, and its chunks end at the 512-byte
// boundaries of memory, so where a span lies decides where its steps and
// chunks begin.
class PlacedText {
 public:
  PlacedText(const std::string& text, std::size_t shift) : store_(text.size() + 512 + 64) {
    const auto base = reinterpret_cast<std::uintptr_t>(store_.data());
    data_ = store_.data() + ((shift - base) & 511);
    std::memcpy(data_, text.data(), text.size());
  }
  const unsigned char* data() const { return data_; }

 private:
  std::vector<unsigned char> store_;
  unsigned char* data_;
};

TEST(ByteFinder, FindsTheFirstOccurrenceAsANaiveSearchDoes) {
  const UpperMap upper;
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = std::uniform_int_distribution<int>(0, 300)(rng);
    for (int i = 0; i < n; ++i) text += "abAB c\r\n"[std::uniform_int_distribution<int>(0, 7)(rng)];
    std::string pat;
    int m = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int i = 0; i < m; ++i) pat += "abAB c"[std::uniform_int_distribution<int>(0, 5)(rng)];
    const bool fold = round % 2 != 0;
    if (fold)
      for (char& c : pat) c = static_cast<char>(upper.map[static_cast<unsigned char>(c)]);
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t expected = text.size();
    for (std::size_t p = 0; p + pat.size() <= text.size() && expected == text.size(); ++p) {
      bool all = true;
      for (std::size_t j = 0; j < pat.size(); ++j) {
        unsigned char b = fold ? upper.map[data[p + j]] : data[p + j];
        all = all && b == static_cast<unsigned char>(pat[j]);
      }
      if (all) expected = p;
    }
    SCOPED_TRACE(text + " / " + pat);
    // With a stop byte: its first place, where that comes before.
    const std::size_t stop_at = std::min(text.find('c'), text.size());
    const std::size_t expected_with_stop = std::min(expected, stop_at);
    for (bool vectors : {true, false}) {
      const BytePattern prepared = prepare_byte_pattern(pat, upper.map, fold, vectors);
      EXPECT_EQ(find_in_span(prepared, data, text.size()), expected) << "vectors " << vectors;
      const BytePattern stopping = prepare_byte_pattern(pat, upper.map, fold, vectors, 'c');
      EXPECT_EQ(find_in_span(stopping, data, text.size()), expected_with_stop)
          << "stop byte, vectors " << vectors;
      EXPECT_EQ(find_occurrence(stopping, data, text.size()), expected) << "vectors " << vectors;
      const BytePattern pairs = prepare_byte_pattern(pat, upper.map, fold, vectors, 'c', '\r');
      EXPECT_EQ(find_in_span(pairs, data, text.size()),
                naive_find(text, pat, upper.map, fold, 'c', '\r'))
          << "stop pairs, vectors " << vectors;
    }
    if (HasFailure()) return;
  }
}

// One occurrence, or one Ctrl-Z, or both, at every place of spans around
// the vector loops' steps (32 and 128 bytes, after the filter bytes' reach),
// from every alignment of the start: the first step, the aligned steps, the
// candidates of a step's last vector, the steps of 32 after them and the
// tail. The patterns put the filter pair at the start, far into the pattern
// (Ctrl-Z bytes before the first filter byte are not in its vectors) and in
// both cases of a letter. The count of pieces before the place found too,
// with CR LF at every place.
TEST(ByteFinder, EveryPlaceAcrossTheVectorSteps) {
  const UpperMap upper;
  struct PatternCase {
    std::string pat;
    bool fold;
  };
  const PatternCase patterns[] = {
      {"qz", false},
      {std::string(40, 'e') + "xq" + std::string(20, 'e'), false},
      {"QUETZAL", true},
      {"e\x1a" "e", false},
      {"Qu", false},
      {"zj", false},
  };
  for (const PatternCase& c : patterns) {
    for (bool vectors : {true, false}) {
      const BytePattern plain = prepare_byte_pattern(c.pat, upper.map, c.fold, vectors);
      const BytePattern stopping = prepare_byte_pattern(c.pat, upper.map, c.fold, vectors, 0x1A);
      const BytePattern pairs = prepare_byte_pattern(c.pat, upper.map, c.fold, vectors, 0x1A, '\r');
      for (std::size_t n : {31u, 95u, 161u, 200u, 290u, 420u}) {
        for (std::size_t shift : {0u, 1u, 17u, 31u}) {
          std::string buffer(shift + n, 'e');
          for (std::size_t i = 0; i + 1 < n; i += 37) buffer.replace(shift + i, 2, "\r\n");
          for (std::size_t at = 0; at < n; ++at) {
            for (int what = 0; what < 6; ++what) {
              std::string text = buffer.substr(shift);
              // 0: the occurrence at `at`; 1: a Ctrl-Z there; 2: both, the
              // Ctrl-Z 5 bytes on; 3: a CR LF there, none of either; 4 and
              // 5: a stop pair there, Ctrl-Z Ctrl-Z or Ctrl-Z CR.
              std::string occurrence = c.pat;
              if (c.fold) occurrence[0] = static_cast<char>(occurrence[0] + 32);
              if (what != 1 && what != 3 && at + occurrence.size() <= n) text.replace(at, occurrence.size(), occurrence);
              if (what == 1) text[at] = 0x1A;
              if (what == 2 && at + 5 < n) text[at + 5] = 0x1A;
              if (what == 3 && at + 1 < n) text.replace(at, 2, "\r\n");
              if (what >= 4 && at + 1 < n) text.replace(at, 2, what == 4 ? "\x1a\x1a" : "\x1a\r");
              std::string span = buffer.substr(0, shift) + text;
              const auto* data = reinterpret_cast<const unsigned char*>(span.data()) + shift;
              SCOPED_TRACE(c.pat + " n " + std::to_string(n) + " shift " + std::to_string(shift) +
                           " at " + std::to_string(at) + " case " + std::to_string(what) +
                           (vectors ? " vectors" : " scalar"));
              ASSERT_EQ(find_in_span(plain, data, n), naive_find(text, c.pat, upper.map, c.fold, -1));
              const std::size_t q = naive_find(text, c.pat, upper.map, c.fold, 0x1A);
              ASSERT_EQ(find_in_span(stopping, data, n), q);
              std::uint64_t pieces = 0;
              std::size_t line_start = 0, expected_start = 0;
              ASSERT_EQ(find_counting(stopping, data, n, &pieces, &line_start), q);
              ASSERT_EQ(pieces, count_pieces(data, q, false, &expected_start));
              ASSERT_EQ(line_start, expected_start);
              const std::size_t paired = naive_find(text, c.pat, upper.map, c.fold, 0x1A, '\r');
              ASSERT_EQ(find_in_span(pairs, data, n), paired);
              ASSERT_EQ(find_among_stops(pairs, data, n), paired);
              ASSERT_EQ(find_counting(pairs, data, n, &pieces, &line_start), paired);
              ASSERT_EQ(pieces, count_pieces(data, paired, false, &expected_start));
              ASSERT_EQ(line_start, expected_start);
            }
          }
        }
      }
    }
  }
}

// Spans of binary bytes, a Ctrl-Z alone in every 100 or so (past a few
// steps of them the vector search looks at the byte after each in its
// loop), with one stop pair or one occurrence placed anywhere or nowhere,
// or an occurrence cut short just before a stop pair: the stop pairs'
// search against the naive one, vector and scalar. The patterns take the
// binary search's byte classes at their start, far into them, or not at
// all: 'z' and 'j' share their low bits with Ctrl-Z, 'm' with CR, bytes of
// 0x80 and more fit no class; and a pattern may hold a stop pair itself.
TEST(ByteFinder, StopPairsAmongManyLoneStopBytes) {
  const UpperMap upper;
  std::mt19937 rng(256);
  const std::string patterns[] = {"Quetzalcoatl", "Qu", "zzjzmzjz", "jzzzzzQu", "\xe9t\xe9",
                                  "m\x1a\x1a", "q\x1a\rq", "\x80\x1a"};
  for (int round = 0; round < 800; ++round) {
    const std::string& pat = patterns[round % std::size(patterns)];
    std::string text(2000 + rng() % 30000, '\0');
    for (char& c : text) {
      c = static_cast<char>(rng() % 256);
      if (c == '\r' || c == '\x1a') c = 'x';
      if (rng() % 100 == 0) c = '\x1a';
    }
    const std::size_t at = rng() % (text.size() + 100);  // past the end: none
    const int what = round / static_cast<int>(std::size(patterns)) % 4;
    const std::string cut = pat.substr(0, pat.size() - 1) + "\x1a\x1a";
    const std::string placed = what == 0 ? "\x1a\x1a" : what == 1 ? "\x1a\r" + pat : what == 2 ? pat : cut;
    if (at + placed.size() < text.size()) text.replace(at, placed.size(), placed);
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t expected = naive_find(text, pat, upper.map, false, 0x1A, '\r');
    for (bool vectors : {true, false}) {
      const BytePattern p = prepare_byte_pattern(pat, upper.map, false, vectors, 0x1A, '\r');
      ASSERT_EQ(find_in_span(p, data, text.size()), expected) << "round " << round << " vectors " << vectors;
      ASSERT_EQ(find_among_stops(p, data, text.size()), expected) << "round " << round;
      std::uint64_t pieces = 0;
      std::size_t line_start = 0;
      ASSERT_EQ(find_counting(p, data, text.size(), &pieces, &line_start), expected);
    }
  }
}

// A rare filter pair at every distance the steps' shifted loads take (1 to
// 31 bytes apart), with the first filter byte the nearer and the farther
// one: an occurrence, a Ctrl-Z, both, or the pair alone (its third byte
// agreeing or not) at every place of spans from a few alignments, each span
// a heap block of its own size so that no load reads past it unseen by the
// sanitizers. The vector code must take the shifted loads for every one of
// these patterns where the processor has AVX2.
TEST(ByteFinder, RarePairAtEveryDistanceApart) {
  for (std::size_t apart = 1; apart < 32; ++apart) {
    for (bool near_first : {true, false}) {
      // z is rarer than q: the first filter byte is z, the second q.
      std::string pat = near_first ? "z" : "q";
      pat += std::string(apart - 1, 'e') + (near_first ? "q" : "z") + "e";
      const BytePattern vector = prepare_byte_pattern(pat, nullptr, false, true, 0x1A);
      const BytePattern scalar = prepare_byte_pattern(pat, nullptr, false, false, 0x1A);
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx2")) {
        ASSERT_NE(vector.quiet_steps, nullptr) << pat;
      }
#endif
      for (std::size_t n : {190u, 427u}) {
        for (std::size_t shift : {0u, 5u, 29u}) {
          for (std::size_t at = 0; at < n; ++at) {
            for (int what = 0; what < 5; ++what) {
              // 0: the occurrence at `at`; 1: a Ctrl-Z there; 2: both, the
              // Ctrl-Z 3 bytes on; 3: the pair alone there, its third byte
              // agreeing (the background is e); 4: the pair alone, its
              // third byte not.
              std::string text(n, 'e');
              if (what != 1 && at + pat.size() <= n) text.replace(at, pat.size(), pat);
              if (what >= 3 && at + pat.size() <= n) text[at + pat.size() - 1] = 'x';
              if (what == 4 && at + pat.size() <= n) text[at + 1] = 'y';
              if (what == 1) text[at] = 0x1A;
              if (what == 2 && at + 3 < n) text[at + 3] = 0x1A;
              std::vector<unsigned char> store(shift + n);
              std::memcpy(store.data() + shift, text.data(), n);
              const unsigned char* data = store.data() + shift;
              const std::size_t expected = naive_find(text, pat, nullptr, false, 0x1A);
              SCOPED_TRACE(pat + " n " + std::to_string(n) + " shift " + std::to_string(shift) +
                           " at " + std::to_string(at) + " case " + std::to_string(what));
              ASSERT_EQ(find_in_span(vector, data, n), expected);
              ASSERT_EQ(find_in_span(scalar, data, n), expected);
            }
          }
        }
      }
    }
  }
}

// A span shorter than the pattern: only the stop byte can be found, and no
// comparison reads past the span (the sanitizer build would stop).
TEST(ByteFinder, SpanShorterThanThePatternWithAStopByte) {
  const std::string pat(90, 'a');
  for (bool vectors : {true, false}) {
    const BytePattern p = prepare_byte_pattern(pat, nullptr, false, vectors, 0x1A);
    std::string text(80, 'a');
    auto* heap = new unsigned char[text.size()];  // exactly the span, for the sanitizers
    std::memcpy(heap, text.data(), text.size());
    EXPECT_EQ(find_in_span(p, heap, text.size()), text.size());
    heap[70] = 0x1A;
    EXPECT_EQ(find_in_span(p, heap, text.size()), 70u);
    delete[] heap;
  }
}

// The one-pass search and count against the search and the scalar count
// of what comes before the place found, on CR LF text with lines around
// one and two pieces long.
TEST(ByteFinder, FindCountingAgreesWithFindThenCount) {
  std::mt19937 rng(31);
  const UpperMap upper;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    while (text.size() < 200 + rng() % 5000) {
      std::size_t n = rng() % 8 == 0 ? 1000 + rng() % 1100 : rng() % 70;
      for (std::size_t i = 0; i < n; ++i) text += "ab c\r\x1a"[rng() % (rng() % 50 ? 4 : 6)];
      text += "\r\n";
    }
    // The last: its filter bytes agree where the rest does not, step after
    // step, so the count goes on past many a candidate that is none.
    const char* const patterns[] = {"ab c", "b", "cab", "ab cc ba"};
    const std::string pat = patterns[round % 4];
    const PlacedText placed(text, static_cast<std::size_t>(round) * 7 % 512);
    const unsigned char* data = placed.data();
    for (int stop : {-1, 0x1A}) {
      const BytePattern p = prepare_byte_pattern(pat, upper.map, false, true, stop);
      const BytePattern scalar = prepare_byte_pattern(pat, upper.map, false, false, stop);
      const std::size_t q = find_in_span(scalar, data, text.size());
      std::uint64_t pieces = 0;
      std::size_t line_start = 0, expected_start = 0;
      ASSERT_EQ(find_counting(p, data, text.size(), &pieces, &line_start), q) << "round " << round;
      ASSERT_EQ(pieces, count_pieces(data, q, false, &expected_start)) << "round " << round;
      ASSERT_EQ(line_start, expected_start) << "round " << round;
      ASSERT_EQ(find_counting(scalar, data, text.size(), &pieces, &line_start), q);
      ASSERT_EQ(pieces, count_pieces(data, q, false));
      ASSERT_EQ(line_start, expected_start);
    }
  }
}

// The count of short lines by their ends alone holds only while every
// 512-byte chunk of the span holds a line end: spans of lines of each
// kind of length, where the chunks without one come after chunks with one,
// between candidates that are none, at a chunk's last step and after the
// span's last chunk, from many places of a 512-byte chunk of memory. Lines
// of 500 to 1023 bytes leave chunks without an end and are no longer than
// a piece; those of 1025 to 3000 are.
TEST(ByteFinder, FindCountingOverChunksWithAndWithoutLineEnds) {
  std::mt19937 rng(512);
  const UpperMap upper;
  struct Lengths {
    const char* name;
    std::size_t short_most, long_least, long_most;
    int long_in;  // one line in long_in is long
  };
  const Lengths kinds[] = {
      {"short", 60, 0, 0, 0},
      {"near a piece", 60, 500, 1023, 4},
      {"past a piece", 60, 1025, 3000, 6},
      {"at a piece", 2, 1023, 1026, 2},
  };
  for (const Lengths& k : kinds) {
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const std::size_t size = 600 + rng() % 12000;
      while (text.size() < size) {
        const bool long_line = k.long_in != 0 && static_cast<int>(rng() % k.long_in) == 0;
        const std::size_t n = long_line ? k.long_least + rng() % (k.long_most - k.long_least + 1)
                                        : rng() % (k.short_most + 1);
        for (std::size_t i = 0; i < n; ++i) text += "ab cz"[rng() % 5];
        text += "\r\n";
      }
      text.resize(size);
      // An occurrence, a stop byte, both or neither, anywhere.
      const std::size_t at = rng() % size;
      if (round % 4 == 1 && at + 8 <= size) text.replace(at, 8, "ab cc ba");
      if (round % 4 == 2) text[at] = '\x1a';
      if (round % 4 == 3 && at + 1 < size) text.replace(at, 2, "\x1a\x1a");
      const PlacedText placed(text, static_cast<std::size_t>(round) * 37 % 512);
      const unsigned char* data = placed.data();
      for (const char* pat : {"ab cc ba", "zz"}) {
        const BytePattern p = prepare_byte_pattern(pat, upper.map, false, true, 0x1A);
        const BytePattern scalar = prepare_byte_pattern(pat, upper.map, false, false, 0x1A);
        const std::size_t q = find_in_span(scalar, data, text.size());
        std::uint64_t pieces = 0;
        std::size_t line_start = 0, expected_start = 0;
        ASSERT_EQ(find_counting(p, data, text.size(), &pieces, &line_start), q)
            << k.name << " round " << round << " " << pat;
        ASSERT_EQ(pieces, count_pieces(data, q, false, &expected_start))
            << k.name << " round " << round << " " << pat;
        ASSERT_EQ(line_start, expected_start) << k.name << " round " << round << " " << pat;
      }
    }
  }
}

TEST(ByteFinder, EmptyPatternOccursAtTheStart) {
  const BytePattern prepared = prepare_byte_pattern("", nullptr, false);
  const unsigned char data[] = "abc";
  EXPECT_EQ(find_in_span(prepared, data, 3), 0u);
}

TEST(ByteFinder, CountsPiecesAsTheReaderCutsThem) {
  struct PieceCase {
    const char* name;
    std::string data;
    std::uint64_t pieces;
  };
  const PieceCase cases[] = {
      {"Empty", "", 0},
      {"EmptyLines", "\r\n\r\n", 2},
      {"LoneBytes", "a\rb\nc\r\n", 1},
      {"CrCrLf", "abc\r\r\nx\r\n", 2},
      {"Line1024", std::string(1024, 'x') + "\r\n", 1},
      {"Line1025", std::string(1025, 'x') + "\r\n", 2},
      {"Line2048", std::string(2048, 'x') + "\r\n", 2},
      {"Line2049", std::string(2049, 'x') + "\r\n", 3},
      {"CrAtPieceEnd", std::string(1023, 'x') + "\ry\r\n", 2},
      {"CrLfAcrossSteps", std::string(63, 'x') + "\r\n" + std::string(100, 'y') + "\r\n", 2},
  };
  for (bool vectors : {true, false}) {
    for (const PieceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (vectors ? " vectors" : " scalar"));
      EXPECT_EQ(count_pieces(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
                             vectors),
                c.pieces);
    }
  }
}

}  // namespace
}  // namespace litseek
