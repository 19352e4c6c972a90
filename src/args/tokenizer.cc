// The command-tail tokenizer: splits the tail recorded at start into
// arguments, in place, every time it is asked.
//
// Splitting rules, outside a quoted section: blank and TAB end a non-empty
// argument (a run of them separates once); a comma ends the current argument
// even when it is empty, so ",a" and "a,,b" carry empty arguments; the quote
// character opens a section in which every character up to the next quote
// is taken as it is, a doubled quote standing for one quote. The separators
// are tested before the quote character, so a quote character of blank never
// opens a section. An argument keeps its first 100 characters and runs on,
// dropping the rest, to its separator.
//
// The tail a shell forms here may hold 100,000 names, so argv remembers
// where the argument it fetched last ended and continues from there when a
// later one is asked for: ascending fetches cost one pass over the tail.
// Resuming is exact because every hand-out leaves the splitter in the same
// state: an empty current argument, no quoted section open, at the character
// after the separator. Such a list is mostly plain runs (characters that
// neither separate nor quote, between blanks), which the count and the next
// fetch read straight; anything else goes through the splitter.
#include "args/tokenizer.h"

#include <algorithm>
#include <cstring>

#include "dos/dos.h"

namespace litseek {

char quote_char = ' ';
std::int64_t argc_cache = -1;
std::uint64_t tokenizer_chars_read = 0;

namespace {

// The bytes of a plain run under the quote character: every byte but blank,
// TAB, comma and the quote character. Made again when that character changes.
struct PlainBytes {
  bool made = false;
  char quote = ' ';
  bool plain[256];
};
PlainBytes plain_bytes;

const bool* plain_under(char q) {
  if (!plain_bytes.made || plain_bytes.quote != q) {
    for (int c = 0; c < 256; ++c) plain_bytes.plain[c] = true;
    for (char c : {' ', '\t', ',', q}) plain_bytes.plain[static_cast<unsigned char>(c)] = false;
    plain_bytes.quote = q;
    plain_bytes.made = true;
  }
  return plain_bytes.plain;
}

// The body of a split: the argument, whether it was cut, and the position
// at which splitting goes on after it.
using SplitBody = function_ref<Step(const BoundedString& argument, bool cut, std::size_t next)>;

// Splits the tail from position from on, which must be 0 or a position that
// a hand-out reported, under the quote character q.
void split_tail(std::size_t from, char q, SplitBody body) {
  const char* tail = program_record.tail;
  const std::size_t length = program_record.tail_length;
  BoundedString current;
  current.length = 0;
  bool cut = false;

  auto append = [&](char c) {
    if (current.length < bounded_capacity)
      current.chars[current.length++] = c;
    else
      cut = true;
  };
  // Hands the current argument out and starts a new one; true to stop.
  auto hand_out = [&](std::size_t next) {
    bool stop = body(current, cut, next) == Step::stop;
    current.length = 0;
    cut = false;
    return stop;
  };

  std::size_t i = from;
  while (i < length) {
    char c = tail[i++];
    ++tokenizer_chars_read;
    if (c == ' ' || c == '\t') {
      if (current.length != 0 && hand_out(i)) return;
    } else if (c == ',') {
      if (hand_out(i)) return;
    } else if (c == q) {
      // A quoted section: runs to the next lone q, or to the end of the tail.
      while (i < length) {
        char d = tail[i++];
        ++tokenizer_chars_read;
        if (d != q) {
          append(d);
        } else if (i < length && tail[i] == q) {
          ++i;
          ++tokenizer_chars_read;
          append(q);
        } else {
          break;
        }
      }
    } else {
      append(c);
    }
  }
  if (current.length != 0) (void)hand_out(length);
}

// Where the argument fetched last by argv ended: splitting from position
// under the same tail and quote character hands out argument index + 1 next.
struct ResumePoint {
  bool valid = false;
  const char* tail = nullptr;
  std::size_t tail_length = 0;
  char quote = ' ';
  std::int64_t index = 0;
  std::size_t position = 0;
};
ResumePoint resume;

bool resume_applies(std::int64_t n, char q) {
  return resume.valid && resume.tail == program_record.tail &&
         resume.tail_length == program_record.tail_length && resume.quote == q &&
         resume.index < n;
}

void remember(std::int64_t index, std::size_t position, char q) {
  resume = ResumePoint{true, program_record.tail, program_record.tail_length, q, index, position};
}

}  // namespace

void each_arg(function_ref<Step(const BoundedString& argument, bool cut)> body) {
  split_tail(0, quote_char, [&](const BoundedString& argument, bool cut, std::size_t) {
    return body(argument, cut);
  });
}

std::int64_t argc() {
  if (argc_cache < 0) {
    // Plain runs (see fetch_plain_next; their length does not matter here)
    // are counted straight; from the first argument that is anything else,
    // at a position a hand-out would report, the split counts the rest.
    const char* tail = program_record.tail;
    const std::size_t length = program_record.tail_length;
    const char q = quote_char;
    const bool* plain = plain_under(q);
    std::int64_t count = 0;
    std::size_t from = 0;  // after the last argument counted
    std::size_t i = 0;
    for (;;) {
      while (i < length && (tail[i] == ' ' || tail[i] == '\t')) ++i;
      const std::size_t begin = i;
      while (i < length && plain[static_cast<unsigned char>(tail[i])]) ++i;
      if (i == begin) {
        if (i == length) from = length;  // blanks to the end: nothing more
        break;
      }
      if (i < length && tail[i] != ' ' && tail[i] != '\t' && tail[i] != ',') break;  // quoted on
      ++count;
      from = i < length ? i + 1 : length;
      i = from;
    }
    tokenizer_chars_read += from;
    argc_cache = count;
    if (from < length) {
      split_tail(from, q, [](const BoundedString&, bool, std::size_t) {
        ++argc_cache;
        return Step::go_on;
      });
    }
  }
  return argc_cache;
}

namespace {

// The next argument after the one fetched last, where it is a plain run:
// blanks or TABs, then characters that neither separate nor quote, at most
// 100 of them, then a blank, TAB, comma or the end. That is what split_tail
// would hand out from the resume point, read without its machinery (a
// shell's list of names is nothing else). False, with nothing changed,
// where the argument is anything else.
bool fetch_plain_next(std::int64_t n, char q, BoundedString& result) {
  if (!resume_applies(n, q) || resume.index + 1 != n) return false;
  const char* tail = program_record.tail;
  const std::size_t length = program_record.tail_length;
  std::size_t i = resume.position;
  while (i < length && (tail[i] == ' ' || tail[i] == '\t')) ++i;
  const std::size_t begin = i;
  const std::size_t most = std::min(length, begin + bounded_capacity);
  const bool* plain = plain_under(q);
  while (i < most && plain[static_cast<unsigned char>(tail[i])]) ++i;
  if (i == begin) return false;  // the end, a comma's empty argument, or a quote
  std::size_t next = length;
  if (i < length) {
    if (tail[i] != ' ' && tail[i] != '\t' && tail[i] != ',') return false;  // longer, or quoted on
    next = i + 1;
  }
  tokenizer_chars_read += next - resume.position;
  bounded_assign(result, tail + begin, i - begin);
  remember(n, next, q);
  return true;
}

}  // namespace

void argv(std::int64_t n, BoundedString& result, bool* cut) {
  bool was_cut = false;
  if (n > 0 && fetch_plain_next(n, quote_char, result)) {
    if (cut != nullptr) *cut = false;
    return;
  }
  if (n == 0) {
    const char* path = program_record.path;
    std::size_t length = std::strlen(path);
    bounded_assign(result, path, length);
    was_cut = length > bounded_capacity;
  } else if (n < 0) {
    result.length = 0;
  } else {
    const char q = quote_char;
    std::int64_t seen = 0;
    std::size_t from = 0;
    if (resume_applies(n, q)) {
      seen = resume.index;
      from = resume.position;
    }
    bool found = false;
    split_tail(from, q, [&](const BoundedString& argument, bool argument_cut, std::size_t next) {
      if (++seen < n) return Step::go_on;
      bounded_assign(result, argument.chars, argument.length);
      was_cut = argument_cut;
      found = true;
      remember(seen, next, q);
      return Step::stop;
    });
    if (!found) {
      result.length = 0;
      // Every argument has been seen: any later index is past the last too.
      remember(seen, program_record.tail_length, q);
    }
  }
  if (cut != nullptr) *cut = was_cut;
}

void args(std::string& result) { result.assign(program_record.tail, program_record.tail_length); }

void reset_tokenizer_state() {
  quote_char = ' ';
  argc_cache = -1;
  resume = ResumePoint{};
  plain_bytes.made = false;
  tokenizer_chars_read = 0;
}

}  // namespace litseek
