// make_data: the benchmark's deterministic inputs, built from a pool of real
// text. A standalone tool (standard library only); bench/run.sh compiles and
// runs it, and nothing in the program links it.
//
//   make_data corpus POOL OUT MEBIBYTES   CR LF corpus of at least MEBIBYTES
//   make_data tree   POOL DIR FILES MEBIBYTES   files in a mixed tree under DIR
//   make_data args   POOL DIR FILES             files DIR/fNNNNN, flat
//
// Every output is a function of the pool's bytes and the arguments alone: the
// pseudo-random choices come from a fixed-seed splitmix64, never from the
// library's distributions, whose results differ between implementations.
//
// The pool's lines are cleaned so that every count the benchmark checks is
// fixed by construction:
//   - CR, NUL, Ctrl-Z and every other control byte but TAB are dropped, so a
//     line ends only with CR LF and no reader sees an early end of data;
//   - a line holding either planted literal or the absent one, in any letter
//     case, is dropped, so the planted literals occur exactly where they are
//     planted and the absent one nowhere (no literal holds a blank or is part
//     of another, so a planted word makes no other literal's occurrence);
//   - lines are wrapped at 187 bytes, so a line with a planted literal and its
//     blank stays within 200 bytes and no reader cuts a line into pieces.
// Planted literals stand between blanks (or at a line's end), so they are
// whole words: the whole-word count equals the plain count.
//
// On success the tool prints "key value" lines (lines, bytes, counts) for the
// script to check the searchers against.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view rare_literal = "Quetzalcoatl";
constexpr std::string_view common_literal = "marmalade";
// Planted nowhere: the absent-literal row counts its lines, which are none.
constexpr std::string_view absent_literal = "hippopotamus";
// Longest pool line after wrapping: 187 + the longer literal (12) + a blank
// stays within the 200 bytes a benchmark line may take.
constexpr std::size_t wrap_width = 187;
// The rare literal is planted in exactly this many corpus lines; the common
// one in every line whose index is 50 modulo 100 (1% of the lines).
constexpr std::uint64_t rare_lines = 100;
constexpr std::uint64_t common_period = 100;
constexpr std::uint64_t common_phase = 50;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_data: %s\n", what.c_str());
  std::exit(2);
}

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

bool contains_folded(std::string_view line, std::string_view lit) {
  if (line.size() < lit.size()) return false;
  for (std::size_t i = 0; i + lit.size() <= line.size(); ++i) {
    std::size_t j = 0;
    while (j < lit.size() && fold(line[i + j]) == fold(lit[j])) ++j;
    if (j == lit.size()) return true;
  }
  return false;
}

// The cleaned, wrapped lines of the pool, as offsets into one text.
struct Pool {
  std::string text;
  std::vector<std::uint32_t> start;
  std::vector<std::uint16_t> length;
  std::size_t size() const { return start.size(); }
  std::string_view line(std::size_t i) const {
    return std::string_view(text).substr(start[i], length[i]);
  }
};

void add_line(Pool& pool, std::string_view line) {
  if (contains_folded(line, rare_literal) || contains_folded(line, common_literal) ||
      contains_folded(line, absent_literal))
    return;
  while (true) {
    std::size_t take = line.size();
    if (take > wrap_width) {
      std::size_t blank = line.rfind(' ', wrap_width);
      take = (blank == std::string_view::npos || blank == 0) ? wrap_width : blank;
    }
    pool.start.push_back(static_cast<std::uint32_t>(pool.text.size()));
    pool.length.push_back(static_cast<std::uint16_t>(take));
    pool.text.append(line.substr(0, take));
    if (take == line.size()) return;
    line.remove_prefix(take);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) return;
  }
}

Pool load_pool(const char* path) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) die(std::string("cannot open ") + path + ": " + std::strerror(errno));
  Pool pool;
  std::string line;
  std::vector<char> chunk(1 << 20);
  std::size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      unsigned char c = static_cast<unsigned char>(chunk[i]);
      if (c == '\n') {
        add_line(pool, line);
        line.clear();
      } else if (c >= 0x20 || c == '\t') {
        line.push_back(static_cast<char>(c));
      }
    }
  }
  if (!line.empty()) add_line(pool, line);
  std::fclose(in);
  if (pool.text.size() > UINT32_MAX - 4096) die("pool larger than 4 GiB");
  if (pool.size() < 10000) die("pool has too few lines of text");
  return pool;
}

// The pool's lines in one shuffled order after another, endlessly; the same
// seed gives the same stream.
class LineStream {
 public:
  LineStream(const Pool& pool, std::uint64_t seed) : pool_(pool), rng_{seed} {
    order_.resize(pool.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    shuffle();
  }
  std::string_view next() {
    if (at_ == order_.size()) shuffle();
    return pool_.line(order_[at_++]);
  }

 private:
  void shuffle() {
    for (std::size_t i = order_.size() - 1; i > 0; --i)
      std::swap(order_[i], order_[rng_.below(i + 1)]);
    at_ = 0;
  }
  const Pool& pool_;
  Rng rng_;
  std::vector<std::uint32_t> order_;
  std::size_t at_ = 0;
};

// line with lit standing as a word: lit and a blank after a blank chosen by
// rng, or a blank and lit at the end (lit alone for an empty line).
std::string plant(std::string_view line, std::string_view lit, Rng& rng) {
  std::vector<std::size_t> blanks;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == ' ') blanks.push_back(i);
  std::string out;
  std::uint64_t pick = rng.below(blanks.size() + 1);
  if (pick == blanks.size()) {
    out.assign(line);
    if (!out.empty()) out += ' ';
    out += lit;
  } else {
    std::size_t at = blanks[pick] + 1;
    out.assign(line.substr(0, at));
    out += lit;
    out += ' ';
    out += line.substr(at);
  }
  return out;
}

class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path) {
    out_ = std::fopen(path.c_str(), "wb");
    if (out_ == nullptr) die("cannot create " + path + ": " + std::strerror(errno));
    std::setvbuf(out_, nullptr, _IOFBF, 1 << 20);
  }
  ~Writer() {
    if (std::fclose(out_) != 0) die("cannot write " + path_ + ": " + std::strerror(errno));
  }
  void line(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
        std::fwrite("\r\n", 1, 2, out_) != 2)
      die("cannot write " + path_ + ": " + std::strerror(errno));
    bytes_ += text.size() + 2;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  std::FILE* out_;
  std::uint64_t bytes_ = 0;
};

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    die("cannot make " + path + ": " + std::strerror(errno));
}

std::uint64_t parse_count(const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v == 0) die(std::string("not a positive number: ") + s);
  return v;
}

constexpr std::uint64_t mebibyte = 1024 * 1024;

int make_corpus(const Pool& pool, const std::string& out, std::uint64_t mebibytes) {
  const std::uint64_t target = mebibytes * mebibyte;
  constexpr std::uint64_t seed = 0x6c69747365656b31ull;
  // First pass: how many lines reach the target without the planted bytes,
  // so the rare plants can be spread evenly over the whole corpus.
  std::uint64_t lines = 0;
  {
    LineStream stream(pool, seed);
    for (std::uint64_t bytes = 0; bytes < target; ++lines) bytes += stream.next().size() + 2;
  }
  if (lines < 100 * rare_lines) die("corpus too small for its planted lines");
  std::vector<std::uint64_t> rare_at;
  for (std::uint64_t k = 0; k < rare_lines; ++k) {
    std::uint64_t at = (2 * k + 1) * lines / (2 * rare_lines);
    if (at % common_period == common_phase) ++at;
    rare_at.push_back(at);
  }
  LineStream stream(pool, seed);
  Rng place{seed ^ 0x5bd1e995ull};
  Writer w(out);
  std::uint64_t common = 0;
  std::size_t next_rare = 0;
  for (std::uint64_t i = 0; i < lines; ++i) {
    std::string_view line = stream.next();
    if (next_rare < rare_at.size() && rare_at[next_rare] == i) {
      w.line(plant(line, rare_literal, place));
      ++next_rare;
    } else if (i % common_period == common_phase) {
      w.line(plant(line, common_literal, place));
      ++common;
    } else {
      w.line(line);
    }
  }
  std::printf("lines %llu\nbytes %llu\nrare %llu\ncommon %llu\n",
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(w.bytes()),
              static_cast<unsigned long long>(next_rare), static_cast<unsigned long long>(common));
  return 0;
}

// The recursive row's tree, shaped as source trees are: files and
// subdirectories side by side in every directory but the leaves, files from
// 1 to tree_depth levels below DIR, subdirectory budgets split unevenly, and a
// few wide directories of hundreds of files. Names are two to eight
// lower-case letters in syllables of two (an even count and no digit, so
// never a device name), most files' with an extension of up to five bytes;
// files and directories draw from one vocabulary, so that in byte order of
// names files and subdirectories interleave.
constexpr int tree_depth = 8;
// Every path inside DIR stays within this many characters: with the four
// letters of the script's "tree" and a separator in front, a file's path is
// at most 95 characters and a directory's path with "/*.*" at most 99.
constexpr std::size_t tree_path_max = 90;
constexpr std::string_view syllables[] = {
    "ar", "ba", "ch", "co", "de", "el", "fi", "ge", "io", "ka", "li", "ma", "ne", "or", "pa", "qu",
    "re", "sa", "te", "ul", "vi", "wo", "xe", "yo", "za", "st", "tr", "pl", "gr", "en", "ut", "om"};
constexpr std::string_view extensions[] = {".c",  ".h",  ".c",  ".h",   ".cc",   ".txt", ".md",
                                           ".py", ".js", ".rs", ".html", ".json", ""};

struct TreeDir {
  struct Entry {
    std::string name;
    std::int64_t dir;  // index of the subdirectory's TreeDir; -1 for a file
  };
  std::vector<Entry> entries;
};

class TreePlan {
 public:
  explicit TreePlan(std::uint64_t seed) : rng_{seed} {}
  std::vector<TreeDir> dirs;

  // The directory dirs[d], whose files lie depth levels below DIR, holding
  // files files in all, its subdirectories' included.
  void plan(std::size_t d, int depth, std::uint64_t files) {
    std::set<std::string> taken;
    // Deeper directories are more often leaves, and leaves of more files.
    const bool leaf = depth == tree_depth || files < 2 ||
                      (depth > 1 && files <= (2 + rng_.below(12)) * depth);
    std::uint64_t own = files;
    if (!leaf) {
      own = 1 + rng_.below(std::min<std::uint64_t>(files / 3, 16) + 1);
      if (files >= 300 && rng_.below(6) == 0)  // a wide one: 100 to 499 files
        own = 100 + rng_.below(std::min<std::uint64_t>(files / 2, 400));
      own = std::min(own, files - 1);
    }
    for (std::uint64_t i = 0; i < own; ++i) dirs[d].entries.push_back({name(taken, true), -1});
    if (leaf) return;

    // More subdirectories where more files are left: 1 to a limit of half
    // the square root of their number (2 to 40). Each gets one file and a
    // share of the rest in proportion to a weight of 1, 8 or 27.
    const std::uint64_t rest = files - own;
    std::uint64_t fan = 2;
    while ((fan + 1) * (fan + 1) * 4 <= rest && fan < 40) ++fan;
    const std::uint64_t kids = 1 + rng_.below(std::min(rest, fan));
    std::vector<std::uint64_t> weight(kids), share(kids, 1);
    std::uint64_t weights = 0;
    for (std::uint64_t& w : weight) {
      w = 1 + rng_.below(3);
      w = w * w * w;
      weights += w;
    }
    std::uint64_t given = kids;
    for (std::uint64_t k = 0; k < kids; ++k) {
      share[k] += (rest - kids) * weight[k] / weights;
      given += share[k] - 1;
    }
    share[rng_.below(kids)] += rest - given;
    for (std::uint64_t k = 0; k < kids; ++k) {
      const std::size_t child = dirs.size();
      dirs.emplace_back();
      dirs[d].entries.push_back({name(taken, false), static_cast<std::int64_t>(child)});
      plan(child, depth + 1, share[k]);
    }
  }

 private:
  // A name not yet taken in its directory: one to four syllables, and for a
  // file mostly an extension.
  std::string name(std::set<std::string>& taken, bool file) {
    while (true) {
      std::string n;
      for (std::uint64_t k = 1 + rng_.below(4); k > 0; --k)
        n += syllables[rng_.below(std::size(syllables))];
      if (file) n += extensions[rng_.below(std::size(extensions))];
      if (taken.insert(n).second) return n;
    }
  }
  Rng rng_;
};

// Writes the planned tree in walk order (each directory's entries in byte
// order of names, a subdirectory's contents right after its name), so that
// the planted files, every 100th file in that order, are spread over the
// whole walk and a walk that stops early misses some.
class TreeWriter {
 public:
  TreeWriter(const Pool& pool, const TreePlan& plan, std::uint64_t files, std::uint64_t mebibytes)
      : plan_(plan),
        mean_(mebibytes * mebibyte / files),
        stream_(pool, 0x7472656531ull),
        rng_{0x73697a6573ull} {}

  void write(std::size_t d, const std::string& root, const std::string& inside, int depth) {
    std::vector<TreeDir::Entry> entries = plan_.dirs[d].entries;
    std::sort(entries.begin(), entries.end(),
              [](const TreeDir::Entry& a, const TreeDir::Entry& b) { return a.name < b.name; });
    widest = std::max<std::uint64_t>(widest, entries.size());
    if (entries.size() >= 100) ++wide_dirs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string path = inside + "/" + entries[i].name;
      if (path.size() - 1 > tree_path_max) die("tree path too long: " + path);
      if (entries[i].dir < 0) {
        write_file(root + path);
        depth_min = std::min(depth_min, depth);
        depth_max = std::max(depth_max, depth);
        if (i + 1 < entries.size() && entries[i + 1].dir >= 0) ++file_before_dir;
      } else {
        make_dir(root + path);
        ++dirs;
        write(static_cast<std::size_t>(entries[i].dir), root, path, depth + 1);
      }
    }
  }

  std::uint64_t files = 0, bytes = 0, planted = 0, dirs = 0, widest = 0, wide_dirs = 0;
  std::uint64_t file_before_dir = 0;
  int depth_min = tree_depth, depth_max = 0;

 private:
  // A file of whole pool lines, its size spread evenly between a half and
  // one and a half times the mean so that the total is near the target;
  // every 100th holds the rare literal in one line.
  void write_file(const std::string& path) {
    const std::uint64_t size = mean_ / 2 + rng_.below(mean_ + 1);
    const bool plant_here = files % 100 == 7;
    Writer w(path);
    std::uint64_t n = 0;
    while (true) {
      std::string_view line = pending_.empty() ? stream_.next() : pending_;
      pending_ = {};
      if (w.bytes() > 0 && w.bytes() + line.size() + 2 > size) {
        pending_ = line;  // the next file begins with it
        break;
      }
      if (plant_here && n == 3) {
        w.line(plant(line, rare_literal, rng_));
        ++planted;
      } else {
        w.line(line);
      }
      ++n;
    }
    if (plant_here && n <= 3) {
      w.line(rare_literal);
      ++planted;
    }
    ++files;
    bytes += w.bytes();
  }

  const TreePlan& plan_;
  const std::uint64_t mean_;
  LineStream stream_;
  Rng rng_;
  std::string_view pending_;
};

// FILES files of a few KiB in a tree under DIR, MEBIBYTES in all or near it.
int make_tree(const Pool& pool, const std::string& dir, std::uint64_t files,
              std::uint64_t mebibytes) {
  if (files > 1000000) die("at most 1000000 files in the tree");
  TreePlan plan(0x6d69786564ull);
  plan.dirs.emplace_back();
  plan.plan(0, 1, files);
  make_dir(dir);
  TreeWriter w(pool, plan, files, mebibytes);
  w.write(0, dir, "", 1);
  std::printf(
      "files %llu\nbytes %llu\nrare_files %llu\ndirs %llu\ndepth_min %d\ndepth_max %d\n"
      "widest %llu\nwide_dirs %llu\nfile_before_dir %llu\n",
      static_cast<unsigned long long>(w.files), static_cast<unsigned long long>(w.bytes),
      static_cast<unsigned long long>(w.planted), static_cast<unsigned long long>(w.dirs),
      w.depth_min, w.depth_max, static_cast<unsigned long long>(w.widest),
      static_cast<unsigned long long>(w.wide_dirs),
      static_cast<unsigned long long>(w.file_before_dir));
  return 0;
}

// FILES files named f00000... in DIR, each one to four pool lines; the rare
// literal in every 1000th file.
int make_args(const Pool& pool, const std::string& dir, std::uint64_t files) {
  if (files > 100000) die("names are f and five digits: at most 100000 files");
  LineStream stream(pool, 0x61726773ull);
  Rng rng{0x6c696e6573ull};
  make_dir(dir);
  std::uint64_t total = 0, planted = 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "/f%05llu", static_cast<unsigned long long>(i));
    Writer w(dir + name);
    const std::uint64_t n = 1 + rng.below(4);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (i % 1000 == 500 && k == 0) {
        w.line(plant(stream.next(), rare_literal, rng));
        ++planted;
      } else {
        w.line(stream.next());
      }
    }
    total += w.bytes();
  }
  std::printf("files %llu\nbytes %llu\nrare_files %llu\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(planted));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "corpus" && argc == 5)
    return make_corpus(load_pool(argv[2]), argv[3], parse_count(argv[4]));
  if (what == "tree" && argc == 6)
    return make_tree(load_pool(argv[2]), argv[3], parse_count(argv[4]), parse_count(argv[5]));
  if (what == "args" && argc == 5)
    return make_args(load_pool(argv[2]), argv[3], parse_count(argv[4]));
  std::fprintf(stderr,
               "usage: make_data corpus POOL OUT MEBIBYTES\n"
               "       make_data tree POOL DIR FILES MEBIBYTES\n"
               "       make_data args POOL DIR FILES\n");
  return 2;
}
