// Fuzz target: dirscan, the directory walker: each_directory_member over a scripted
// directory tree that the host seam serves (stat, lstat, read_dir and
// writable answer from a table of nodes; no other host call is expected).
//
// Input:
//   byte 0  the flag string, an index into a table ("n", "nR", "nP", "D"...)
//   byte 1  bit 0: the path separator is '\' instead of '/';
//           bit 1: the visitor makes directory searches of its own;
//           bits 2 and 3 both: a big tree first (three more bytes, see
//           build_big_tree): a chain of directories from the current one
//           down to the deepest level a 100-character path allows, with up
//           to 510 entries at every level, files and directories mixed
//   byte 2  the number of further tree entries (value % 25)
//   then per entry: one byte (parent directory and kind), one byte (name
//   length; a long name when bit 7 is set), the name bytes (short names
//   only, each mapped into a small alphabet with '.'), and for a link one
//   byte choosing its target;
//   the rest: the argument, each byte mapped into an alphabet of name
//   characters, separators, '.', ':', drive letters and the wildcards.
// The tree has a root of its own, with entries of its own ("/" and "C:\"
// name it), and the current directory "/cw" below it ("." and "C:" name
// that); entries go to either, and their names often meet, so a search
// that strays from one to the other hands on the wrong entries.
//
// The program's blocks that live for the whole run (standard input's and
// output's, the line buffer) are taken from the arena before the walk, and
// the visitor takes a 522-byte block for each file and gives it back, as
// fopen and fclose do.
//
// Properties:
// - the walk ends (a bound on host calls and visits);
// - no path handed on exceeds 100 characters, and each names an existing
//   entry; an entry found by a search is a directory, a regular file or a
//   link to a regular file (never a FIFO, never a link to a directory), its
//   path ends with the record's name behind a separator, a drive's ':' or
//   nothing, and that name is never "." or ".."; the record's directory bit,
//   size and read-only bit are the entry's;
// - no path is handed on twice;
// - every file's 522-byte block is granted, however long the walk;
// - the arena holds what it held before the call (no 102-byte buffer
//   leaks), and no directory search is left open;
// - a visitor that makes directory searches of its own between two finds
//   does not change what the walk hands on;
// - for an argument without blanks and ':' (and for the current directory,
//   root and drive forms), the walk hands on exactly the entries of the tree
//   in the order the rules give: each level's entries in the order the
//   directory search returns them (ascending byte order), those matching the
//   pattern ('*', '?', letters in either case) when the last part holds one,
//   subdirectories entered with R ("*.*"), before their contents unless P;
//   a named directory itself as D, N and P say; a named file (or a link
//   that cannot be followed) once, as typed; nothing for a name that does
//   not exist; every entry whose path has at most 100 characters, and no
//   other.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args/dirscan.h"
#include "core/driver.h"
#include "core/line_matcher.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/host.h"
#include "io/file_table.h"

#define LITSEEK_FUZZ_TARGET "dirscan fuzz"
#include "fuzz_check.h"

namespace litseek {
namespace {

enum class Kind { dir, file, link, fifo };

struct Node {
  std::string name;
  int parent;
  Kind kind;
  std::uint32_t size = 0;
  bool writable = true;
  std::string target = {};  // links
  std::vector<int> children = {};
};

// The root, "/", and the current directory, "/cw".
constexpr int root_node = 0;
constexpr int cwd_node = 1;

std::vector<Node> nodes;
// A directory's node and a name, as "<node>/<name>", to the child's node:
// hashed, since a big tree's walk looks names up millions of times.
std::unordered_map<std::string, int> child_index;
long host_calls = 0;
long host_call_bound = 0;  // set for each tree, from its size

std::string child_key(int dir, std::string_view name) {
  std::string key = std::to_string(dir);
  key += '/';
  key += name;
  return key;
}

int find_child(int dir, std::string_view name) {
  auto it = child_index.find(child_key(dir, name));
  return it == child_index.end() ? -1 : it->second;
}

// POSIX path resolution over the tree: from the root for a path that
// begins with '/', else from start. The node, or -1 and *error.
int resolve_from(int start, std::string_view path, bool follow_last, int* error, int depth) {
  if (depth > 40) {
    *error = ELOOP;
    return -1;
  }
  if (path.empty()) {
    *error = ENOENT;
    return -1;
  }
  int cur = path[0] == '/' ? root_node : start;
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (nodes[cur].kind != Kind::dir) {
      *error = ENOTDIR;
      return -1;
    }
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      cur = nodes[cur].parent < 0 ? root_node : nodes[cur].parent;
      continue;
    }
    int child = find_child(cur, parts[i]);
    if (child < 0) {
      *error = ENOENT;
      return -1;
    }
    if (nodes[child].kind == Kind::link && (!last || follow_last || trailing)) {
      child = resolve_from(cur, nodes[child].target, true, error, depth + 1);
      if (child < 0) return -1;
    }
    cur = child;
  }
  if (trailing && nodes[cur].kind != Kind::dir) {
    *error = ENOTDIR;
    return -1;
  }
  return cur;
}

// What each directory part met so far resolved to (node, error): a walk
// asks about every entry of a directory by the same long prefix.
std::unordered_map<std::string, std::pair<int, int>> prefix_cache;

int resolve_cached(std::string_view path, bool follow_last, int* error);

// A directory part, resolved once (links followed).
int resolve_prefix(std::string_view prefix, int* error) {
  auto it = prefix_cache.find(std::string(prefix));
  if (it == prefix_cache.end()) {
    int e = 0;
    const int at = resolve_cached(prefix, true, &e);
    it = prefix_cache.emplace(std::string(prefix), std::make_pair(at, e)).first;
  }
  *error = it->second.second;
  return it->second.first;
}

// The same as resolve_from(cwd_node, ...), from the parts before the last
// one resolved once and kept: every part before the last is followed, and
// the last is looked up in what they name.
int resolve_cached(std::string_view path, bool follow_last, int* error) {
  if (!path.empty() && path.back() == '/') {
    // A trailing separator: the entry is followed and must be a directory.
    std::string_view bare = path;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (bare.empty()) return root_node;
    const int at = resolve_cached(bare, true, error);
    if (at >= 0 && nodes[at].kind != Kind::dir) {
      *error = ENOTDIR;
      return -1;
    }
    return at;
  }
  const std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos || cut == 0)
    return resolve_from(cwd_node, path, follow_last, error, 0);
  const int dir = resolve_prefix(path.substr(0, cut), error);
  if (dir < 0) return -1;
  if (nodes[dir].kind != Kind::dir) {
    *error = ENOTDIR;
    return -1;
  }
  const std::string_view name = path.substr(cut + 1);
  if (name == ".") return dir;
  if (name == "..") return nodes[dir].parent < 0 ? root_node : nodes[dir].parent;
  const int at = find_child(dir, name);
  if (at < 0) {
    *error = ENOENT;
    return -1;
  }
  if (follow_last && nodes[at].kind == Kind::link)
    return resolve_from(dir, nodes[at].target, true, error, 1);
  return at;
}

// The node for path from the current directory, or -1 and errno.
int resolve(std::string_view path, bool follow_last) {
  int error = 0;
  const int at = resolve_cached(path, follow_last, &error);
  if (at < 0) errno = error;
  return at;
}

void count_call() {
  if (++host_calls > host_call_bound) fail("the walk does not end: too many host calls");
}

void fill_stat(int at, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const Node& node = nodes[at];
  switch (node.kind) {
    case Kind::dir: st->st_mode = S_IFDIR | 0755; break;
    case Kind::file: st->st_mode = S_IFREG | 0644; break;
    case Kind::link: st->st_mode = S_IFLNK | 0777; break;
    case Kind::fifo: st->st_mode = S_IFIFO | 0644; break;
  }
  st->st_size = node.size;
  st->st_ino = static_cast<ino_t>(at + 1);
  st->st_nlink = 1;
}

int scripted_stat(const char* path, struct stat* st) {
  count_call();
  int at = resolve(path, true);
  if (at < 0) return -1;
  fill_stat(at, st);
  return 0;
}

int scripted_lstat(const char* path, struct stat* st) {
  count_call();
  int at = resolve(path, false);
  if (at < 0) return -1;
  fill_stat(at, st);
  return 0;
}

int scripted_read_dir(const char* path, std::vector<std::string>* names,
                      std::vector<unsigned char>*) {
  count_call();
  int at = resolve(path, true);
  if (at < 0) return -1;
  if (nodes[at].kind != Kind::dir) {
    errno = ENOTDIR;
    return -1;
  }
  names->clear();
  // In no order: the children last made first, the dot entries between.
  const std::vector<int>& kids = nodes[at].children;
  for (std::size_t i = kids.size(); i-- > 0;) {
    names->push_back(nodes[kids[i]].name);
    if (i == kids.size() / 2) {
      names->push_back(".");
      names->push_back("..");
    }
  }
  if (kids.empty()) {
    names->push_back("..");
    names->push_back(".");
  }
  return 0;
}

int scripted_writable(const char* path, const struct stat*) {
  count_call();
  int at = resolve(path, true);
  if (at < 0) return -1;
  return nodes[at].writable ? 1 : 0;
}

[[noreturn]] void unexpected(const char* call) {
  std::fprintf(stderr, "dirscan fuzz: unexpected host call %s\n", call);
  std::abort();
}
// Names are only looked at here, never opened: an open (get attributes
// tries one to describe a name by its descriptor) is refused, and the name
// is then looked at as asked.
int refused_open(const char*) {
  count_call();
  errno = EACCES;
  return -1;
}
ssize_t no_read(int, void*, std::size_t) { unexpected("read"); }
int no_fstat(int, struct stat*) { unexpected("fstat"); }

// ---- Building the tree from the input.

bool drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The walker's strip_dot_prefix can give DOS a pattern of another drive
// form than the path it hands on: "./C:\*" loses its "./" and becomes a
// drive's root, and ".:./*" is stripped behind a ':' that follows no letter,
// so the search lists another directory. A finding of this target, still
// open: while this is true, such arguments are passed over and names that
// would lead there are not made, so the runs go on to look for others.
constexpr bool pass_over_strip_finding = false;

bool strip_changes_drive(std::string_view a) {
  if (!pass_over_strip_finding) return false;
  if (a.size() >= 3 && a[1] == ':' && !drive_letter(a[0]) && a[2] == '.') return true;
  std::string_view rest = a;
  while (rest.size() > 2 && rest[0] == '.' && (rest[1] == '/' || rest[1] == '\\'))
    rest.remove_prefix(2);
  return rest.size() != a.size() && rest.size() >= 2 && rest[1] == ':' && drive_letter(rest[0]);
}


struct Input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  bool empty() const { return at == end; }
  std::uint8_t take() { return at == end ? 0 : *at++; }
};

// Names: mostly letters and dots; a blank, ':' and '\' now and then (names
// the directory search cannot give back); never '*' or '?'.
constexpr char name_alphabet[] = "aabbAB..._x.ab:\\ ";
// Arguments: the same, the separators, drive forms and the wildcards.
constexpr char argument_alphabet[] = "ab.*?/\\:Cc.abAB_x/.*aD?./.b\\a c.";

// The path from the root, without its leading '/' ("" for the root).
std::string path_of(int at) {
  if (at == root_node) return "";
  std::string parent = path_of(nodes[at].parent);
  return parent.empty() ? nodes[at].name : parent + "/" + nodes[at].name;
}

// Adds node to its parent; -1 (and nothing added) for "." and "..", and for
// a name the parent already holds.
int add_node(Node node) {
  const int parent = node.parent;
  if (node.name == "." || node.name == ".." || find_child(parent, node.name) >= 0) return -1;
  const int index = static_cast<int>(nodes.size());
  child_index[child_key(parent, node.name)] = index;
  nodes[parent].children.push_back(index);
  nodes.push_back(std::move(node));
  return index;
}

// A chain of directories from the current one down to the deepest level a
// path of 100 characters allows, named with one character each ("2/2/2..."),
// and at each of its levels, the current directory's included, up to 255
// entries named "000", "001", ... (510 with bit 4 of the pattern byte):
// files and directories in the pattern the input chooses, so that a file
// comes right before a subdirectory again and again. The chain's name sorts
// before, among or after the entries. Returns the directories of the chain.
std::vector<int> build_big_tree(Input& in) {
  const std::uint8_t place = in.take(), width = in.take(), pattern = in.take();
  static constexpr const char* chain_names[] = {"!", "2", "~"};
  const std::string chain = chain_names[place % 3];
  const int entries = (pattern & 16) ? 2 * width : width;
  std::vector<int> chain_dirs;
  int dir = cwd_node;
  std::size_t length = 0;  // of dir's path from the current directory
  for (;;) {
    for (int i = 0; i < entries; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "%03d", i);
      bool sub = false;
      switch (pattern & 3) {
        case 0: sub = i % 2 == 1; break;  // file, directory, file, ...
        case 1: sub = i % 2 == 0; break;  // directory, file, ...
        case 2: sub = i % 3 == 2; break;  // two files, a directory, ...
        case 3: sub = false; break;
      }
      Kind kind = sub ? Kind::dir : Kind::file;
      if ((pattern & 8) && i % 7 == 3) kind = Kind::fifo;
      Node node{name, dir, kind};
      node.size = static_cast<std::uint32_t>(i) * 37u;
      const int at = add_node(std::move(node));
      if (at >= 0 && kind == Kind::dir && (pattern & 4)) add_node(Node{"f", at, Kind::file});
    }
    const std::size_t next = length == 0 ? chain.size() : length + 1 + chain.size();
    if (next > bounded_capacity) break;
    dir = add_node(Node{chain, dir, Kind::dir});
    chain_dirs.push_back(dir);
    length = next;
  }
  return chain_dirs;
}

void build_tree(Input& in, bool big) {
  nodes.clear();
  child_index.clear();
  prefix_cache.clear();
  nodes.push_back(Node{"", -1, Kind::dir});
  nodes.push_back(Node{"cw", root_node, Kind::dir});
  child_index[child_key(root_node, "cw")] = cwd_node;
  nodes[root_node].children.push_back(cwd_node);
  // Entries go to the current directory, the root, or a directory made.
  std::vector<int> dirs{cwd_node, root_node};
  if (big) {
    const std::vector<int> chain = build_big_tree(in);
    dirs.insert(dirs.end(), chain.begin(), chain.end());
  }
  const int entries = in.take() % 25;
  for (int e = 0; e < entries && !in.empty(); ++e) {
    const std::uint8_t what = in.take();
    const std::uint8_t shape = in.take();
    const int parent = dirs[(what & 31) % dirs.size()];
    static constexpr Kind kinds[8] = {Kind::file, Kind::file, Kind::dir,  Kind::dir,
                                      Kind::dir,  Kind::link, Kind::fifo, Kind::file};
    Node node{"", parent, kinds[what >> 5]};
    if (shape & 0x80) {
      // A long name, to carry paths past 100 characters.
      node.name = "long" + std::to_string(e) + std::string(16 + (shape & 15), 'n');
    } else {
      const int length = 1 + (shape & 3);
      for (int i = 0; i < length; ++i)
        node.name += name_alphabet[in.take() % (sizeof name_alphabet - 1)];
    }
    node.size = static_cast<std::uint32_t>(shape) * 37u;
    node.writable = (shape & 0x40) == 0;
    if (node.kind == Kind::link) {
      const std::uint8_t t = in.take();
      static const char* const odd[] = {".", "..", "../..", "missing", "loop/x"};
      if (t & 0x80)
        node.target = odd[(t & 127) % 5];
      else
        node.target = "/" + path_of(static_cast<int>(t % nodes.size()));
      if (node.target == "/") node.target = "/.";
    }
    // A ':' that could become the second character of a search pattern
    // behind a non-letter (a name's first character behind a one-character
    // prefix such as "/", its second behind none) is made a drive-like
    // name: see pass_over_strip_finding.
    if (pass_over_strip_finding) {
      if (node.name[0] == ':') node.name[0] = 'a';
      if (node.name.size() >= 2 && node.name[1] == ':') node.name[0] = 'a';
    }
    const int index = add_node(std::move(node));
    if (index >= 0 && nodes[index].kind == Kind::dir) dirs.push_back(index);
  }
  // Every entry is listed, looked at and searched a few times; the bound
  // only has to catch a walk that never ends.
  host_call_bound = 200000 + 40 * static_cast<long>(nodes.size());
}

// ---- What a walk hands on.

struct Visit {
  std::string path;
  DirEntryRecord record;
};

bool interfere = false;
// The visitor's own searches go to the root in a big tree: one of its own
// wide directories searched at every visit would make a run crawl.
bool big_tree = false;

std::vector<Visit> walk(const BoundedString& argument, const BoundedString& flags) {
  std::vector<Visit> visits;
  DirEntryRecord own{};  // the visitor's own searches
  each_directory_member(argument, flags, [&](const BoundedString& path, const DirEntryRecord& r) {
    REQUIRE(path.length <= bounded_capacity, path.length);
    REQUIRE(visits.size() < 200000, static_cast<long>(visits.size()));
    visits.push_back(Visit{std::string(bounded_view(path)), r});
    if ((r.attributes & attr_directory) == 0) {
      // fopen's buffer block, given back by fclose: memory must never be
      // the reason a file goes unsearched.
      void* block = arena_try_alloc(block_size);
      REQUIRE(block != nullptr, static_cast<long>(visits.size()),
              static_cast<long>(arena_in_use()));
      ldisp(block);
    }
    if (interfere) {
      // A search of the visitor's own between two finds of the walker, run
      // to its end now and then, else left after a step or two (the next
      // find first on the same record ends it).
      BoundedString own_search;
      bounded_assign(own_search, std::string(big_tree ? "/" : "") +
                                     (visits.size() % 3 == 0 ? "*.*" : "a*"));
      dos_set_dta(&own);
      dos_find_first(own_search, 0x3F);
      const int steps = visits.size() % 50 == 1 ? 100000 : static_cast<int>(visits.size() % 3);
      for (int k = 0; io_status == 0 && k < steps; ++k) dos_find_next();
    }
  });
  return visits;
}

bool reopenable(std::string_view name) {
  if (name.empty() || name.back() == ' ') return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return false;
  return true;
}

// The kind a search reports an entry as: a directory, a file (a link to a
// regular file included), or nothing (FIFOs, links to anything else).
enum class Found { none, dir, file };
Found found_kind(int at) {
  switch (nodes[at].kind) {
    case Kind::dir: return Found::dir;
    case Kind::file: return Found::file;
    case Kind::fifo: return Found::none;
    case Kind::link: {
      int error = 0;
      int to = resolve_from(nodes[at].parent, nodes[at].target, true, &error, 1);
      return to >= 0 && nodes[to].kind == Kind::file ? Found::file : Found::none;
    }
  }
  return Found::none;
}

struct Expected {
  std::vector<std::string> paths;
};

// The directory search's name pattern: '*' any run of characters, '?'
// exactly one, ASCII letters in either case; "*.*" matches every name.
bool glob_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  // matched[j]: pattern[0..j) matches the name's first i characters.
  std::vector<char> matched(pattern.size() + 1, 0), next(pattern.size() + 1, 0);
  matched[0] = 1;
  for (std::size_t j = 1; j <= pattern.size(); ++j)
    matched[j] = matched[j - 1] && pattern[j - 1] == '*';
  for (char c : name) {
    next[0] = 0;
    for (std::size_t j = 1; j <= pattern.size(); ++j) {
      const char q = pattern[j - 1];
      next[j] = q == '*' ? (next[j - 1] || matched[j])
                         : (matched[j - 1] && (q == '?' || fold(q) == fold(c)));
    }
    matched.swap(next);
  }
  return matched[pattern.size()] != 0;
}

// The entries a search of dir hands on behind prefix, in order: those whose
// names match pattern at this level ("" for all), every entry below; of
// them, those whose paths have at most 100 characters.
void expect_level(Expected& x, const std::string& prefix, int dir, bool r, bool p, char sep,
                  std::string_view pattern) {
  std::vector<std::string> names;
  for (int c : nodes[dir].children)
    if (reopenable(nodes[c].name) && (pattern.empty() || glob_matches(pattern, nodes[c].name)))
      names.push_back(nodes[c].name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const int c = find_child(dir, name);
    const Found kind = found_kind(c);
    if (kind == Found::none) continue;
    const std::string path = prefix + name;
    if (path.size() > bounded_capacity) continue;
    if (kind == Found::file) {
      x.paths.push_back(path);
      continue;
    }
    if (!p) x.paths.push_back(path);
    if (r) expect_level(x, path + sep, c, r, p, sep, "");
    if (p) x.paths.push_back(path);
  }
}

constexpr const char* flag_table[] = {"n",  "nR", "nP", "nRP", "D",  "DP", "DR", "N",    "NP",
                                      "",   "P",  "R",  "RP",  "nr", "dp", "Dn", "dnpr", "xq"};

}  // namespace
}  // namespace litseek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace litseek;
  if (size < 3) return 0;
  Input in{data, data + size};
  const char* flag_text = flag_table[in.take() % (sizeof flag_table / sizeof flag_table[0])];
  const std::uint8_t control = in.take();
  const char sep = (control & 1) ? '\\' : '/';
  big_tree = (control & 12) == 12;
  build_tree(in, big_tree);
  std::string argument_text;
  while (!in.empty() && argument_text.size() < 120)
    argument_text += argument_alphabet[in.take() % (sizeof argument_alphabet - 1)];

  reset_program_state();
  host_use_posix();
  host.stat = scripted_stat;
  host.lstat = scripted_lstat;
  host.read_dir = scripted_read_dir;
  host.writable = scripted_writable;
  host.open_read = refused_open;
  host.read = no_read;
  host.fstat = no_fstat;
  path_separator = sep;
  switch_character = sep == '/' ? '-' : '/';
  host_calls = 0;

  if (strip_changes_drive(argument_text.substr(0, bounded_capacity))) return 0;

  BoundedString argument, flags;
  bounded_assign(argument, argument_text);
  bounded_assign(flags, flag_text);
  const std::string arg(bounded_view(argument));

  // What a run holds for its whole length, taken as start-up and the
  // driver take it: standard input's and output's blocks, the line buffer.
  lnew(block_size);
  lnew(block_size);
  lnew(line_buffer_size);

  interfere = false;
  const std::size_t arena_before = arena_in_use();
  const std::vector<Visit> visits = walk(argument, flags);
  REQUIRE(arena_in_use() == arena_before, static_cast<long>(arena_in_use()),
          static_cast<long>(arena_before));
  REQUIRE(find_searches_open() == 0, static_cast<long>(find_searches_open()));

  // WALKER_FUZZ_DEBUG in the environment: the tree, the visits and the
  // exact walk expected, for reading a finding.
  const bool debug = std::getenv("WALKER_FUZZ_DEBUG") != nullptr;
  if (debug) {
    std::fprintf(stderr, "argument '%s' flags '%s' separator '%c'\n", arg.c_str(), flag_text, sep);
    for (std::size_t i = 1; i < nodes.size(); ++i)
      std::fprintf(stderr, "  node '%s' kind %d%s%s\n", path_of(static_cast<int>(i)).c_str(),
                   static_cast<int>(nodes[i].kind), nodes[i].target.empty() ? "" : " -> ",
                   nodes[i].target.c_str());
    for (const Visit& v : visits) std::fprintf(stderr, "  visited '%s'\n", v.path.c_str());
  }
  std::set<std::string> seen;
  for (const Visit& v : visits) {
    REQUIRE(seen.insert(v.path).second, static_cast<long>(visits.size()));
    std::string host_path;
    REQUIRE(dos_host_name(v.path, &host_path) == 0);
    const int at = resolve(host_path, false);
    REQUIRE(at >= 0, static_cast<long>(v.path.size()));
    const int followed = resolve(host_path, true);
    if (followed < 0) {
      // A link that cannot be followed is found as itself when it is named
      // (no search with wildcards hands one on).
      const std::size_t last = arg.find_last_of("/\\");
      REQUIRE(nodes[at].kind == Kind::link);
      REQUIRE(arg.find_first_of("*?", last == std::string::npos ? 0 : last) == std::string::npos);
      REQUIRE((v.record.attributes & attr_directory) == 0, v.record.attributes);
      continue;
    }
    const bool is_dir = nodes[followed].kind == Kind::dir;
    REQUIRE(((v.record.attributes & attr_directory) != 0) == is_dir, v.record.attributes);
    REQUIRE(((v.record.attributes & attr_read_only) != 0) == !nodes[followed].writable,
            v.record.attributes);
    if (nodes[followed].kind == Kind::file)
      REQUIRE(v.record.size == nodes[followed].size, static_cast<long>(v.record.size));
    if (v.path == arg) continue;  // the argument itself, spelled as typed
    // An entry that a search found.
    const std::string_view name(v.record.name, ::strnlen(v.record.name, sizeof v.record.name));
    REQUIRE(name != "." && name != "..");
    REQUIRE(found_kind(at) != Found::none, static_cast<long>(nodes[at].kind));
    REQUIRE(v.path.size() >= name.size() &&
            std::string_view(v.path).substr(v.path.size() - name.size()) == name);
    const std::string_view prefix = std::string_view(v.path).substr(0, v.path.size() - name.size());
    REQUIRE(prefix.empty() || prefix.back() == '/' || prefix.back() == '\\' || prefix.back() == ':',
            static_cast<long>(prefix.size()));
  }

  // The same walk with a visitor that searches on its own.
  if (control & 2) {
    interfere = true;
    const std::vector<Visit> again = walk(argument, flags);
    interfere = false;
    REQUIRE(again.size() == visits.size(), static_cast<long>(again.size()),
            static_cast<long>(visits.size()));
    for (std::size_t i = 0; i < visits.size(); ++i)
      REQUIRE(again[i].path == visits[i].path, static_cast<long>(i));
  }

  // The exact walk, for every argument without blanks and drive letters.
  bool d = false, n = false, p = false, r = false;
  for (const char* c = flag_text; *c; ++c) {
    switch (*c) {
      case 'd': case 'D': d = true; break;
      case 'n': case 'N': n = true; break;
      case 'p': case 'P': p = true; break;
      case 'r': case 'R': r = true; break;
      default: break;
    }
  }
  if (d) n = false;
  const bool simple = !arg.empty() && arg.find_first_of(" :") == std::string::npos;
  const bool drive = arg.size() >= 2 && arg[1] == ':' && (arg[0] == 'C' || arg[0] == 'c') &&
                     arg.find_first_of("*? ", 2) == std::string::npos;
  Expected x;
  bool exact = false;
  if (arg == "/" || arg == "\\" ||
      (drive && arg.size() == 3 && (arg[2] == '/' || arg[2] == '\\'))) {
    exact = true;
    expect_level(x, arg, root_node, r, p, sep, "");
  } else if (drive && arg.size() == 2) {
    exact = true;
    expect_level(x, arg, cwd_node, r, p, sep, "");
  } else if (arg == "." || (drive && arg == std::string(1, arg[0]) + ":.")) {
    exact = true;
    expect_level(x, arg + sep, cwd_node, r, p, sep, "");
  } else if (simple) {
    exact = true;
    const std::size_t last = arg.find_last_of("/\\");
    const std::size_t s = last == std::string::npos ? 0 : last + 1;
    std::string host_path;
    if (arg.find_first_of("*?", s) != std::string::npos) {
      // A pattern in the last part: the matching entries of the directory
      // before it, handed on behind that prefix as typed.
      const std::string prefix = arg.substr(0, s);
      const int at = prefix.empty() ? cwd_node
                     : dos_host_name(prefix, &host_path) == 0 ? resolve(host_path, true)
                                                               : -1;
      if (at >= 0 && nodes[at].kind == Kind::dir)
        expect_level(x, prefix, at, r, p, sep, arg.substr(s));
    } else {
      int at = dos_host_name(arg, &host_path) == 0 ? resolve(host_path, true) : -1;
      if (at >= 0 && nodes[at].kind == Kind::dir) {
        // The named directory is handed on when a search for the argument
        // itself finds it: one that ends in a separator names no entry.
        const bool named = host_path.back() != '/';
        if (!n && !p && named) x.paths.push_back(arg);
        if (!d) expect_level(x, arg + sep, at, r, p, sep, "");
        if (!n && p && named) x.paths.push_back(arg);
      } else if (at >= 0 || (dos_host_name(arg, &host_path) == 0 &&
                             (at = resolve(host_path, false)) >= 0)) {
        // A file, or a link that cannot be followed: spelled as typed.
        x.paths.push_back(arg);
      }
    }
  }
  if (debug)
    for (const std::string& e : x.paths) std::fprintf(stderr, "  expected '%s'\n", e.c_str());
  if (exact) {
    REQUIRE(visits.size() == x.paths.size(), static_cast<long>(visits.size()),
            static_cast<long>(x.paths.size()));
    for (std::size_t i = 0; i < visits.size(); ++i)
      REQUIRE(visits[i].path == x.paths[i], static_cast<long>(i));
  }

  host_use_posix();
  return 0;
}
