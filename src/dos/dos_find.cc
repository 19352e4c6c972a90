// The DOS directory services: set disk transfer address (1Ah), get
// attributes (43h), find first (4Eh) and find next (4Fh), over the host
// table and nothing else.
//
// A pattern is split at its last '/' (after the name rule has read '\' as
// '/' and taken off the drive) into the directory part and the name pattern.
// A name pattern without '*' or '?' is looked up exactly, as the host spells
// it, whatever kind of entry it names, and keeps no search state. A name
// pattern with wildcards reads the directory whole at find first, keeps the
// matching names in ascending byte order in a slot of the table below, and
// closes the directory again, so no host descriptor is held between calls
// however deep a walk nests. Each find next classifies the next name and
// returns it or passes over it: one the listing calls a regular file is
// taken as the workers found and read it (files ahead), where they did (the
// search asks them for the next regular files of the listing), or opened
// and described by its descriptor (the open that follows takes it); any
// other is looked at with lstat. Get attributes takes a name the program
// said it would look at (dos_expect_name) as the workers found it too.
// Once a search has been made of a directory an open search listed (a walk
// that descends), each listing's next directories are listed by the
// workers too, and the find first of such a directory takes that listing,
// sorted already, instead of reading the directory itself, with the
// requests made for its first files and its first subdirectories' listings
// as soon as the listing was seen done (each find next looks); the entry of
// such a directory is handed on with the status its worker found.
//
// The record's 21 reserved bytes hold a signature, the slot's index and the
// generation of the search that took the slot. A record whose generation
// does not match its slot's (a search that has ended, a table reset since,
// bytes never written by find first) is refused: find next gives 18. A slot
// is freed when its search ends, with no more files or a failure, and when
// a new find first overwrites the record that held it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/text.h"
#include "dos/arena.h"
#include "dos/dos.h"
#include "dos/find_internal.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

namespace {

struct SearchSlot {
  std::uint64_t generation = 0;  // 0 while the slot is free
  std::string directory;         // host directory part, "" or ending in '/'
  std::vector<std::string> names;  // matching names, ascending byte order
  std::vector<unsigned char> kinds;  // the listing's kind of each (DT_*)
  std::size_t next = 0;          // first name not yet returned
  bool directories = false;      // the mask admits directories
  std::uint64_t stream = 0;      // its requests for files read ahead (0: none)
  std::size_t asked = 0;         // names up to here have been asked for
  std::uint64_t listings = 0;    // its requests for listings ahead (0: none)
  std::size_t listed = 0;        // names up to here have been looked at for them
};

// What find first writes into the record's reserved bytes.
struct SearchTag {
  char signature[4];
  std::uint32_t slot;
  std::uint64_t generation;
};
static_assert(sizeof(SearchTag) <= sizeof(DirEntryRecord::reserved));
constexpr char tag_signature[4] = {'L', 'S', 'F', 'S'};

std::vector<SearchSlot> slots;
// Never reset, so a record from before reset_find_state is still refused.
std::uint64_t last_generation = 0;

// DOS points the transfer address into the program segment prefix at start;
// here a record of the layer's own stands in until dos_set_dta is called.
DirEntryRecord default_record;
DirEntryRecord* dta = &default_record;

void clear_tag(DirEntryRecord& record) {
  std::memset(record.reserved, 0, sizeof record.reserved);
}

void write_tag(DirEntryRecord& record, std::uint32_t slot, std::uint64_t generation) {
  SearchTag tag;
  std::memcpy(tag.signature, tag_signature, sizeof tag.signature);
  tag.slot = slot;
  tag.generation = generation;
  clear_tag(record);
  std::memcpy(record.reserved, &tag, sizeof tag);
}

// The live slot that the record names, or nullptr.
SearchSlot* slot_of(const DirEntryRecord& record) {
  SearchTag tag;
  std::memcpy(&tag, record.reserved, sizeof tag);
  if (std::memcmp(tag.signature, tag_signature, sizeof tag.signature) != 0) return nullptr;
  if (tag.slot >= slots.size()) return nullptr;
  SearchSlot& s = slots[tag.slot];
  if (s.generation == 0 || s.generation != tag.generation) return nullptr;
  return &s;
}

void free_slot(SearchSlot& s) {
  if (s.stream != 0) ahead_drop_stream(s.stream);
  if (s.listings != 0) ahead_drop_stream(s.listings);
  s.stream = 0;
  s.asked = 0;
  s.listings = 0;
  s.listed = 0;
  s.generation = 0;
  s.directory.clear();
  s.names.clear();
  s.names.shrink_to_fit();
  s.kinds.clear();
  s.kinds.shrink_to_fit();
  s.next = 0;
}

std::uint32_t take_slot() {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].generation == 0) return static_cast<std::uint32_t>(i);
  slots.emplace_back();
  return static_cast<std::uint32_t>(slots.size() - 1);
}

std::uint8_t attributes_of(const struct stat& st, const std::string& path) {
  std::uint8_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= attr_directory;
  if (S_ISREG(st.st_mode)) a |= attr_archive;
  if (host.writable(path.c_str(), &st) == 0) a |= attr_read_only;
  return a;
}

void fill_record(DirEntryRecord& record, std::string_view name, const struct stat& st,
                 std::uint8_t attributes) {
  record.attributes = attributes;
  PackedTime written = pack_time(st.st_mtime);
  record.time = written.time;  // the record is packed: fields are stored, never pointed at
  record.date = written.date;
  record.size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size));
  std::size_t n = std::min(name.size(), sizeof record.name - 1);
  std::memcpy(record.name, name.data(), n);
  record.name[n] = '\0';
}

// Splits a host path at its last '/': the directory part keeps the '/'.
void split(const std::string& path, std::string* directory, std::string* name) {
  std::size_t at = path.rfind('/');
  if (at == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, at + 1);
    *name = path.substr(at + 1);
  }
}

// The code for a name the host does not know: 3 when its directory part
// names no directory, else 2; other failures as the errno maps.
std::uint16_t missing_name_error(int error, const std::string& path) {
  if (error != ENOENT) return dos_error_from_errno(error);
  std::string directory, name;
  split(path, &directory, &name);
  if (directory.empty()) return dos_error::file_not_found;
  struct stat st;
  if (host.stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return dos_error::path_not_found;
  return dos_error::file_not_found;
}

// The status "." and ".." are given: a directory, written at the DOS epoch.
const struct stat& dot_entry_status() {
  static const struct stat st = [] {
    struct stat s{};
    s.st_mode = S_IFDIR;
    s.st_mtime = 315532800;  // 1980-01-01, UTC
    return s;
  }();
  return st;
}

// The regular files of a listing are read ahead by the workers, the next
// ahead_depth of them at most, asked for in batches of ahead_depth / 2 or
// more (one wake of the workers a batch). The tree of bench/run.sh, 15
// processors: 0.115 s with 8, 0.109 to 0.115 s with 24, and no faster with
// 48, 64 or 96 (the program's thread is then the one that waits); 24 leaves
// most of the request slots to the listings above.
constexpr std::size_t ahead_depth = 24;

void ask_ahead(SearchSlot& s) {
  if (s.asked < s.next) s.asked = s.next;
  if (s.asked >= s.names.size()) return;
  if (s.stream == 0) {
    // A lone file too: the program's own open, status, read and close of
    // it cost more than a request (small-tree, 15 processors: 61 ms with
    // none asked for in a directory of fewer than three, 59.5 ms so).
    const auto files = std::count(s.kinds.begin() + static_cast<std::ptrdiff_t>(s.next),
                                  s.kinds.end(), static_cast<unsigned char>(DT_REG));
    if (files == 0 || !ahead_available()) {
      s.asked = s.names.size();
      return;
    }
    s.stream = ahead_new_stream();
  }
  const std::size_t outstanding = ahead_outstanding(s.stream);
  if (outstanding > ahead_depth / 2) return;
  const std::size_t most = ahead_depth - outstanding;
  std::size_t more = most;
  for (; s.asked < s.names.size() && more > 0; ++s.asked) {
    if (s.kinds[s.asked] != DT_REG) continue;
    if (!ahead_request(s.stream, s.directory, s.names[s.asked])) break;
    --more;
  }
  // The workers are woken for a batch, not for nothing: a listing whose
  // requests are no longer taken would wake them for every entry.
  if (more < most) ahead_wake();
}

// Whether a search has been made of a directory that an open search has
// listed: a walk that goes down into the directories it finds, whose next
// listings the workers make ahead of it.
bool walk_descends = false;

// The listings of the next directories of a listing, made by the workers
// while the walk is busy before them: four, so that the next is ready when
// the walk reaches it while those after it are read. A listing takes a
// worker 10 to 15 us, and a directory of few files is searched in less:
// on 15 processors, the small tree took 43.8 ms with two and 41.7 ms with
// four (42.9 ms with six), the mixed tree 49.4 and 47 ms, the tree of
// 300,000 files 0.410 and 0.405 s (0.425 s with six).
constexpr std::size_t listings_ahead = 4;

// Asks for the listings of the slot's next directories, for a walk that
// descends. Returns whether it asked for any (the workers need a wake).
bool ask_listings(SearchSlot& s) {
  if (!walk_descends) return false;
  if (s.listed < s.next) s.listed = s.next;
  if (s.listed >= s.names.size()) return false;
  if (s.listings == 0) {
    if (!ahead_available()) {
      s.listed = s.names.size();
      return false;
    }
    s.listings = ahead_new_stream();
  }
  std::size_t outstanding = ahead_outstanding(s.listings);
  bool asked = false;
  for (; s.listed < s.names.size() && outstanding < listings_ahead; ++s.listed) {
    const std::string& name = s.names[s.listed];
    if (s.kinds[s.listed] != DT_DIR || name == "." || name == "..") continue;
    if (!ahead_request_listing(s.listings, s.directory, name)) break;
    ++outstanding;
    asked = true;
  }
  return asked;
}

// The listing of directory as a worker made it ahead for an open search,
// in ascending byte order: true when there was one, with *asked what was
// asked for with it.
bool listing_read_ahead(const std::string& directory, std::vector<std::string>* names,
                        std::vector<unsigned char>* kinds, ListingAhead* asked) {
  for (std::size_t i = slots.size(); i-- > 0;) {
    const SearchSlot& s = slots[i];
    if (s.generation != 0 && s.listings != 0 && ahead_take_listing(s.listings, directory, names, kinds, asked))
      return true;
  }
  return false;
}

// Whether directory lies inside a directory an open search lists.
bool below_a_search(const std::string& directory) {
  return std::any_of(slots.begin(), slots.end(), [&](const SearchSlot& s) {
    return s.generation != 0 && directory.size() > s.directory.size() &&
           directory.compare(0, s.directory.size(), s.directory) == 0;
  });
}

// Returns the slot's next name that a wildcard search hands on into the
// record: directories (when admitted; links to them never), regular files,
// and links whose target is a regular file, as files. True when one was.
bool next_entry(SearchSlot& s, DirEntryRecord& record) {
  if (walk_descends) ahead_ask_listed_files();
  if (ask_listings(s)) ahead_wake();
  ask_ahead(s);
  while (s.next < s.names.size()) {
    const std::string& name = s.names[s.next++];
    if (name == "." || name == "..") {
      // The directory itself and its parent: handed on as directories
      // without a look at the host (a walk passes over them by name).
      if (!s.directories) continue;
      fill_record(record, name, dot_entry_status(), attr_directory);
      return true;
    }
    if (s.kinds[s.next - 1] == DT_REG && s.stream != 0) {
      // Read whole by a worker already, as the entry it was then: noted in
      // place, with the path its request holds (no string allocated, no
      // record moved; small tree, 15 processors: 44.7 ms against 47 ms).
      AheadHold ahead = ahead_take(s.stream, s.directory, name);
      if (ahead && ahead->read) {
        FoundEntry& found = found_entry_to_fill();
        ahead_copy_path(ahead, &found.path);
        found.st = ahead->st;
        fill_record(record, name, found.st, attributes_of(found.st, found.path));
        found.ahead = std::move(ahead);
        found.kind = FoundKind::read_ahead;
        return true;
      }
    }
    std::string path = s.directory + name;
    struct stat st;
    if (s.kinds[s.next - 1] == DT_DIR && s.directories && s.listings != 0 &&
        ahead_listing_status(s.listings, path, &st)) {
      // Described by the worker that listed it: a path lookup less on the
      // program's thread (one a directory, a deep one; small-tree, 15
      // processors: 56 to 58 ms against 59.5).
      fill_record(record, name, st, attributes_of(st, path));
      note_found_entry(FoundEntry(FoundKind::directory, std::move(path), st));
      return true;
    }
    // The host is asked from here on: collected output that has waited
    // long enough goes out first.
    collected_writes_tick(false);
    if (s.kinds[s.next - 1] == DT_REG) {
      // A regular file by the listing: opened now, for the open that
      // follows, and described by its descriptor's status; a path lookup
      // less than a status call and an open. Not a link (no following),
      // and a regular file still, or it is looked at as any other entry.
      descriptor_opening();
      const int fd = host.open_read_nofollow(path.c_str());
      if (fd >= 0) {
        if (host.fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          fill_record(record, name, st, attributes_of(st, path));
          FoundEntry found(FoundKind::opened, std::move(path), st);
          found.fd = fd;
          note_found_entry(std::move(found));
          return true;
        }
        close_descriptor(fd);
      }
    }
    if (host.lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
    FoundKind kind = FoundKind::own_file;
    if (S_ISLNK(st.st_mode)) {
      if (host.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      kind = FoundKind::through_link;
    } else if (S_ISDIR(st.st_mode)) {
      if (!s.directories) continue;
      kind = FoundKind::directory;
    } else if (!S_ISREG(st.st_mode)) {
      continue;  // FIFOs, sockets, devices
    }
    fill_record(record, name, st, attributes_of(st, path));
    note_found_entry(FoundEntry(kind, std::move(path), st));
    return true;
  }
  return false;
}

// The kind of an entry found by its exact name (st: its status, a link
// followed where it could be): the open that follows asks the host about
// anything but a directory or a regular file.
FoundKind kind_by_name(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FoundKind::directory;
  return S_ISREG(st.st_mode) ? FoundKind::named_file : FoundKind::none;
}

// The names the program said it would look at next (dos_expect_name).
std::uint64_t named_stream = 0;

}  // namespace

void dos_set_dta(DirEntryRecord* record) {
  io_status = 0;
  dta = record != nullptr ? record : &default_record;
}

std::uint16_t dos_get_attributes(const BoundedString& name) {
  collected_writes_tick(false);
  // What is found here is noted for the find first of the same name that
  // the walker makes right after it (a plain file argument): one look at
  // the host instead of two. It is filled in place, and counts as noted
  // once its kind is set.
  FoundEntry& looked = found_entry_to_fill();
  io_status = dos_host_name(bounded_view(name), &looked.path);
  if (io_status != 0) return 0;
  bounded_assign(looked.typed, bounded_view(name));
  const std::string& path = looked.path;
  if (named_stream != 0) {
    if (AheadHold ahead = ahead_take(named_stream, path)) {
      looked.st = ahead->st;
      looked.attributes = attributes_of(looked.st, path);
      if (ahead->read) looked.ahead = std::move(ahead);
      looked.kind = FoundKind::looked_at;
      return looked.attributes;
    }
  }
  struct stat& st = looked.st;
  // Opened and described by its descriptor: the open that follows for a
  // file argument then needs no second path lookup. Whatever cannot be
  // opened so (no permission, a socket) is asked about by name.
  descriptor_opening();
  int fd = host.open_read(path.c_str());
  if (fd >= 0 && (host.fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close_descriptor(fd);
    fd = -1;
    if (host.stat(path.c_str(), &st) != 0) {
      io_status = missing_name_error(errno, path);
      return 0;
    }
  } else if (fd < 0) {
    if (errno == ENOENT || host.stat(path.c_str(), &st) != 0) {
      io_status = missing_name_error(errno, path);
      return 0;
    }
  }
  looked.attributes = attributes_of(st, path);
  looked.fd = fd;
  looked.kind = FoundKind::looked_at;
  return looked.attributes;
}

namespace {

// Runs attempt; where it runs out of room (std::bad_alloc), undo puts back
// what it changed, what the workers hold is given back and attempt runs
// once more: the run without workers had that room. Where there is none
// even so, the run stops as an exhausted heap stops it: a search passed
// over would lose its directory's lines in silence.
template <class Attempt, class Undo>
void with_room_given_back(Attempt attempt, Undo undo) {
  for (bool again = true;; again = false) {
    try {
      attempt();
      return;
    } catch (const std::bad_alloc&) {
      undo();
      if (!again || !give_back_workers_memory()) heap_overflow();
    }
  }
}

// A search with wildcards begun: the directory listed (or its listing as
// the workers made it taken), its names that match kept in a slot, and the
// first handed out into the record. Throws std::bad_alloc where the room
// for the names runs out, with no slot taken and nothing asked for kept.
void begin_search(DirEntryRecord& record, const std::string& directory,
                  std::string_view name_pattern, bool directories) {
  io_status = 0;  // as the name rule left it, on a second attempt too
  std::vector<std::string> listing;
  std::vector<unsigned char> kinds;
  ListingAhead asked;
  const bool sorted = walk_descends && listing_read_ahead(directory, &listing, &kinds, &asked);
  // The streams asked for with the listing are the search's once it has a
  // slot; until then they are let go on the way out.
  struct Owed {
    ListingAhead* asked;
    ~Owed() {
      if (asked == nullptr) return;
      if (asked->files != 0) ahead_drop_stream(asked->files);
      if (asked->listings != 0) ahead_drop_stream(asked->listings);
    }
  } owed{&asked};
  if (!sorted) {
    descriptor_opening();
    if (host.read_dir(directory.empty() ? "." : directory.c_str(), &listing, &kinds) != 0) {
      if (errno == ENOMEM) throw std::bad_alloc();
      io_status = errno == ENOENT ? dos_error::path_not_found : dos_error_from_errno(errno);
      return;
    }
  }
  // The matching names in byte order, each with the kind the listing gave.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < listing.size(); ++i)
    if (reopenable(listing[i]) && name_matches(name_pattern, listing[i])) order.push_back(i);
  if (!sorted)
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listing[a] < listing[b]; });
  std::vector<std::string> names;
  std::vector<unsigned char> name_kinds;
  names.reserve(order.size());
  name_kinds.reserve(order.size());
  for (std::size_t i : order) {
    names.push_back(std::move(listing[i]));
    name_kinds.push_back(i < kinds.size() ? kinds[i] : static_cast<unsigned char>(DT_UNKNOWN));
  }
  std::string slot_directory = directory;
  const std::uint32_t index = take_slot();
  // Nothing is allocated from here to the first entry.
  SearchSlot& s = slots[index];
  s.generation = ++last_generation;
  s.directory = std::move(slot_directory);
  s.directories = directories;
  s.names = std::move(names);
  s.kinds = std::move(name_kinds);
  // Its first files, and its first subdirectories' listings, asked for
  // already when its listing was done: the search asks for those after
  // them.
  const auto after = [&](const std::string& name) {
    return static_cast<std::size_t>(std::upper_bound(s.names.begin(), s.names.end(), name) - s.names.begin());
  };
  if (asked.files != 0) {
    s.stream = asked.files;
    s.asked = after(asked.last_file);
  }
  if (asked.listings != 0) {
    s.listings = asked.listings;
    s.listed = after(asked.last_listing);
  }
  owed.asked = nullptr;
  bool found;
  try {
    found = next_entry(s, record);
  } catch (const std::bad_alloc&) {
    free_slot(s);
    throw;
  }
  if (!found) {
    free_slot(s);
    io_status = dos_error::no_more_files;
    return;
  }
  write_tag(record, index, s.generation);
}

}  // namespace

void dos_find_first(const BoundedString& pattern, std::uint16_t attribute_mask) {
  collected_writes_tick(false);
  DirEntryRecord& record = *dta;
  // The record's earlier search, if still open, can never be continued now.
  if (SearchSlot* old = slot_of(record)) free_slot(*old);
  clear_tag(record);

  bool directories = (attribute_mask & attr_directory) != 0;
  // The name get attributes has just looked at, given again as it was
  // typed (a plain file argument): found as it was looked at, without the
  // host path formed again. Every other case goes the way below.
  if (FoundEntry* looked = found_entry_typed(bounded_view(pattern));
      looked != nullptr && looked->kind == FoundKind::looked_at) {
    const std::string_view host_path = looked->path;
    const std::size_t slash = host_path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? host_path : host_path.substr(slash + 1);
    if (!name.empty() && std::none_of(name.begin(), name.end(), is_wildcard) &&
        (directories || !S_ISDIR(looked->st.st_mode))) {
      io_status = 0;
      fill_record(record, name, looked->st, looked->attributes);
      looked->kind = looked->ahead     ? FoundKind::read_ahead
                     : looked->fd >= 0 ? FoundKind::opened
                                       : kind_by_name(looked->st);
      return;
    }
  }

  std::string path;
  io_status = dos_host_name(bounded_view(pattern), &path);
  if (io_status != 0) {
    drop_found_entry();
    return;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name_pattern =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);

  if (std::none_of(name_pattern.begin(), name_pattern.end(), is_wildcard)) {
    // What get attributes has just looked at by this very name, if it has:
    // its descriptor or worker's read goes on to the open that follows.
    // Anything else noted is dropped, as it is on every way out below but
    // the one that notes the entry found.
    FoundEntry* looked = found_entry_for(path);
    if (looked != nullptr && looked->kind != FoundKind::looked_at) {
      drop_found_entry();
      looked = nullptr;
    }
    // A pattern that ends in a separator names no entry.
    if (name_pattern.empty()) {
      drop_found_entry();
      io_status = dos_error::file_not_found;
      return;
    }
    if (looked != nullptr) {
      if (S_ISDIR(looked->st.st_mode) && !directories) {
        drop_found_entry();
        io_status = dos_error::file_not_found;
        return;
      }
      fill_record(record, name_pattern, looked->st, looked->attributes);
      looked->kind = looked->ahead     ? FoundKind::read_ahead
                     : looked->fd >= 0 ? FoundKind::opened
                                       : kind_by_name(looked->st);
      return;
    }
    // A link is followed; one whose target cannot be reached (dangling, a
    // loop) is still an entry of its directory, and is found as itself.
    struct stat st;
    if (host.stat(path.c_str(), &st) != 0) {
      int error = errno;
      if (host.lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        io_status = missing_name_error(error, path);
        return;
      }
    }
    if (S_ISDIR(st.st_mode) && !directories) {
      io_status = dos_error::file_not_found;
      return;
    }
    fill_record(record, name_pattern, st, attributes_of(st, path));
    FoundEntry& found = found_entry_to_fill();
    found.path = std::move(path);
    found.st = st;
    found.kind = kind_by_name(st);
    return;
  }

  drop_found_entry();  // of no use to a search with wildcards
  std::string directory;
  if (slash != std::string::npos) directory.assign(path, 0, slash + 1);
  if (!walk_descends && below_a_search(directory)) walk_descends = true;
  with_room_given_back([&] { begin_search(record, directory, name_pattern, directories); },
                       [&] { clear_tag(record); });
}

void dos_find_next() {
  // Cheap: an entry the workers found asks the host nothing (next_entry
  // looks at the clock itself before it asks). A look at the clock at
  // every entry was 6 % of the program's thread in a walk.
  collected_writes_tick(true);
  io_status = 0;
  drop_found_entry();
  DirEntryRecord& record = *dta;
  SearchSlot* s = slot_of(record);
  if (s == nullptr) {
    io_status = dos_error::no_more_files;
    return;
  }
  // An entry whose look ran out of room is looked at again.
  const std::size_t at = s->next;
  bool found = false;
  with_room_given_back([&] { found = next_entry(*s, record); }, [&] { s->next = at; });
  if (!found) {
    free_slot(*s);
    clear_tag(record);
    io_status = dos_error::no_more_files;
  }
}

std::size_t find_searches_open() {
  return static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const SearchSlot& s) { return s.generation; }));
}

void dos_expect_name(const BoundedString& name) {
  // Only a name the walker looks up as it stands: a pattern is searched
  // (the host name has the same wildcards). Without workers for it, the
  // host name is not even formed.
  const std::string_view typed = bounded_view(name);
  if (std::any_of(typed.begin(), typed.end(), is_wildcard)) return;
  if (named_stream == 0 && !ahead_available()) return;
  std::string path;
  if (dos_host_name(typed, &path) != 0) return;
  if (named_stream == 0) named_stream = ahead_new_stream();
  ahead_request(named_stream, path, true);
}

void dos_expect_done() { ahead_wake(); }

void reset_find_state() {
  drop_found_entry();
  walk_descends = false;
  if (named_stream != 0) ahead_drop_stream(named_stream);
  named_stream = 0;
  slots.clear();
  default_record = DirEntryRecord{};
  dta = &default_record;
}

}  // namespace litseek
