#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace litseek {

// The byte finder: where a pattern occurs in a span of bytes, and how many
// lines a span of CR LF text holds. Pure functions over bytes: it knows
// nothing of files, and a prepared pattern is a value that any number of
// callers (or threads) may share.
//
// A vector filter compares two of the pattern's rarest bytes at their
// offsets for 16 or 32 positions at once (the pair rarely agrees by chance
// in text), and each hit is verified through the case map.

using FindFn = std::size_t (*)(const struct BytePattern&, const unsigned char*, std::size_t);
// The vector search's steps passed over from a place, up to a span's end.
using StepsFn = std::size_t (*)(const struct BytePattern&, const unsigned char*, std::size_t,
                                std::size_t);

inline constexpr std::size_t byte_pattern_capacity = 100;

struct BytePattern {
  unsigned char bytes[byte_pattern_capacity] = {};  // as searched (upper case when folding)
  std::size_t length = 0;
  bool fold = false;              // compare through fold_map
  unsigned char fold_map[256] = {};
  // The filter: bytes at offsets at_first and at_second, each in one or
  // (case folding) two forms.
  std::size_t at_first = 0, at_second = 0;
  unsigned char first = 0, first_alt = 0, second = 0, second_alt = 0;
  // A third byte, at another offset where the pattern has one: the AVX2
  // search looks at it only in a step where the pair agrees.
  std::size_t at_third = 0;
  unsigned char third = 0, third_alt = 0;
  bool has_stop = false;          // the search also ends at the byte stop
  unsigned char stop = 0;
  // Where set, a stop byte ends the search only where the byte after it is
  // the stop byte again or stop_next, or where it is the span's last byte.
  bool stop_pairs = false;
  unsigned char stop_next = 0;
  // The byte classes of the stop pairs' search on binary bytes, where the
  // pattern allows them: the pattern's byte at class_at or the stop byte,
  // then its next byte, the stop byte or stop_next, each class a table
  // with t[b & 15] == b for its bytes b and 0x80 elsewhere.
  std::size_t class_at = 0;
  unsigned char class_here[16] = {}, class_next[16] = {};
  FindFn find = nullptr;          // the code chosen for this processor
  FindFn find_occurrence = nullptr;  // the same, with no stop byte
  FindFn find_among_stops = nullptr;  // find, for a span known to hold lone stop bytes
  // find's steps without a candidate, passed over with loads of the nearer
  // filter offset alone (nullptr: the loop's own loads serve)
  StepsFn quiet_steps = nullptr;
  bool vectors = false;           // vector code for the count too
  bool fused = false;             // find_counting searches and counts in one pass
};

// Prepares pattern (at most 100 bytes, already in the form it is searched
// in). With fold, bytes are compared as case_map[byte] against the pattern's
// bytes; case_map must then hold 256 entries. vectors false keeps to the
// portable scalar code (the reference for tests). A stop byte (0..255; -1
// for none) ends every search wherever it stands: the result is then the
// first occurrence or the first stop byte, whichever comes first. With
// stop_next (0..255), only a stop byte followed by another or by stop_next,
// or the span's last byte, is a stop: one standing alone costs the search
// no return.
BytePattern prepare_byte_pattern(std::string_view pattern, const unsigned char* case_map,
                                 bool fold, bool vectors = true, int stop = -1,
                                 int stop_next = -1);

// The first position p in [0, n - m] at which the pattern of m bytes occurs
// in data[0..n), or n when none does. The empty pattern occurs at 0. With a
// stop byte, the first position of that byte in [0, n) if it comes first.
inline std::size_t find_in_span(const BytePattern& p, const unsigned char* data, std::size_t n) {
  return p.find(p, data, n);
}

// find_in_span where the bytes before data held stop bytes that were no
// stop (stop pairs only): from the first byte on, the byte after each stop
// byte is looked at in the search's loop, which costs text without stop
// bytes a tenth, and spares binary bytes the walks of the lone ones.
inline std::size_t find_among_stops(const BytePattern& p, const unsigned char* data,
                                    std::size_t n) {
  return p.find_among_stops(p, data, n);
}

// The first occurrence in data[0..n), or n: find_in_span without the stop.
inline std::size_t find_occurrence(const BytePattern& p, const unsigned char* data, std::size_t n) {
  return p.find_occurrence(p, data, n);
}

// find_in_span, and the line pieces (as count_pieces counts them) of the
// lines that end before the place q it returns (their CR LF before q), and
// where the line that holds q begins (just after the last of them, or 0).
// data[0] begins a line. One pass over the bytes where the processor allows.
std::size_t find_counting(const BytePattern& p, const unsigned char* data, std::size_t n,
                          std::uint64_t* pieces, std::size_t* line_start);

// The line pieces of the lines that end in data[0..n) (their CR LF in it),
// data[0] beginning a line: each counts ceil(L / 1024) pieces for its L
// bytes, an empty line one, as the line reader cuts them. With line_start,
// also where the line after the last of them begins (0 for none).
inline constexpr std::size_t piece_bytes = 1024;
std::uint64_t count_pieces(const unsigned char* data, std::size_t n, bool vectors = true,
                           std::size_t* line_start = nullptr);

}  // namespace litseek
