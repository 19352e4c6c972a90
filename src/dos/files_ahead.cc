// Files ahead: the files a walk is about to open, opened, described, read
// whole, closed and tallied by the pool's workers while the program
// searches the file before, so the program's own thread makes no system
// call for a small file but, at most, the two that take and give back its
// handle number, and only reports what the tally found; and the
// directories it is about to search, listed and sorted, and once listed,
// their first files and subdirectories' listings asked for in turn.
//
// It owns a ring of request slots, each with a read buffer of its own, and
// the placeholder descriptor. Every worker has a descriptor table of its own
// with nothing of the program's in it (workers.cc): the numbers of the
// program's descriptors are never taken, even for a moment, and a file a
// worker closes is closed for good. The workers make no call but the
// host's (status, open, read, close) and the tally function the program
// handed down, and touch nothing of the gate's but the slots.
//
// A slot's stage says who may touch it: the program alone while it is free
// or done (its result taken, handed on to a handle or a pending open, or
// let go: a stage the program moves on from a worker's done only by its
// next request, so that the take writes nothing on the line the worker
// wrote); the one worker that moved it from queued to working while it is
// working.
// The program writes a request and then publishes it as queued; a worker
// claims it by moving it to working, and publishes its result as done.
// What the program gives up while a worker holds it becomes abandoned, and
// the worker frees it. A request goes into any free slot (as the program's
// own record of them tells, which knows which it let go and which a worker
// frees); a worker takes the queued request of the highest rank (see
// rank_of), the earliest made of them.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/crlf.h"
#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/handle_state.h"
#include "dos/host.h"
#include "dos/workers.h"

namespace litseek {

namespace {

// Slots: a walk asks for 24 files of a listing at most, and for the next
// 31 file arguments, and each directory above the one it searches keeps
// what it asked for until the walk comes back to it. With 128, the walk of
// 300,000 files held 79 of them on average and had 5,400 early requests
// refused (the first file of each of those directories was waited for):
// 0.437 s against 0.410 s with 256 (and with 192) on 15 processors. A
// slot's buffer is touched only as far as its files go: the mixed tree
// kept 5.7 MiB resident against 3.7 MiB with 128.
constexpr std::size_t ring_size = 256;
// The placeholder's descriptor lies above the DOS handle range (0 to 25).
constexpr int placeholder_lowest = 32;
// The lines a file's tally may list: a file that prints more is searched
// by the program (names only and counts list none).
constexpr std::uint32_t ahead_listed_most = 32;

enum Stage : std::uint32_t { free_slot, queued, working, done, abandoned };
// A slot as the program sees it (Ring::use).
enum Use : std::uint8_t { unused, used, left_to_a_worker };

// What the workers look at to choose a request: kept apart from the slots,
// each on a line of its own (the program's look for a free slot, and each
// change of a stage, would otherwise find the line taken by the workers'
// changes of the stages beside it). The rank (highest first) and the
// request's number only guide the choice: a stale value makes a worse
// one, never a wrong one.
struct alignas(64) Tag {
  std::atomic<std::uint32_t> stage{free_slot};
  std::atomic<std::uint32_t> rank{0};
  std::atomic<std::uint64_t> number{0};
};

// The request the workers read, the program's own record and the worker's
// result lie on cache lines of their own: a line one side writes and the
// other reads travels at every request.
struct alignas(64) Slot {
  // Written by the program before the slot is queued; read by workers.
  std::string path;
  unsigned char* buffer = nullptr;  // ahead_largest bytes
  // The tally function and search of the run when the file was asked for,
  // and the tallies' epoch then (its low half: an epoch tells only whether
  // it is still the same).
  BlockTallyFn tally_fn = nullptr;
  const void* tally_search = nullptr;
  std::uint32_t tally_epoch = 0;
  bool follow = false;
  bool listing = false;  // the path is a directory's, to be listed
  // A listing's (the program's alone): whether what is asked for once it
  // is done is still to be asked for; whether it was itself asked for so,
  // early, which asks for its first files but not its subdirectories'
  // listings; and the requests made for it, as ahead_take_listing hands
  // them on.
  alignas(64) bool owed = false;
  bool early = false;
  ListingAhead asked;
  // Written by the worker before the slot is done.
  alignas(64) bool ok = false;
  bool too_large = false;  // a regular file, opened, of ahead_largest bytes or more
  // A listing's names in ascending byte order, with the kind of each, and
  // the directory's own status (looked at without following a link, as
  // the search of the directory above looks at its entries) where it was
  // a directory still.
  std::vector<std::string> names;
  bool described = false;
  struct stat directory_st{};
  std::vector<unsigned char> kinds;
  AheadFile file{};
  // The lines the file's tally lists.
  TalliedLine listed[ahead_listed_most];
};

// The program's own record of a stream's requests still owed: their slots,
// in the order they were made.
struct Stream {
  std::uint64_t id = 0;
  std::deque<int> slots;
  // Files that came back too large to be read whole, one after the other:
  // from two on, the stream's files are the program's own. Its waits for the workers' opens would be all they do:
  // names only over 200 files of 9 MiB took 5.1 ms asking for every one,
  // against 4.6 ms without workers.
  unsigned too_large_in_row = 0;
  bool given_up = false;
  // How its requests rank (see rank_of), from its first: the files of a
  // directory, or the listings of its subdirectories (0: none made yet).
  std::uint32_t rank = 0;
};
constexpr unsigned too_large_most = 2;
// Files asked for before the workers past the first are started (a batch
// of a listing and a few more).
constexpr std::uint64_t all_workers_after = 32;

struct alignas(64) Ring {
  Tag tags[ring_size];
  Slot slots[ring_size];
  // The slots whose requests the workers may take, a bit each: set at
  // ahead_wake for the requests made since, cleared by the worker that
  // takes one or by the program as it withdraws one. A worker looks at
  // the tags of these slots alone, not at all of them (a look at every tag
  // was a sixth of a worker's time, and took each line the program
  // wrote a request into away from it again). A bit may stay set a moment
  // after its request is taken: the stage decides. Published once a
  // batch: a line the spinning workers all read, which a locked change a
  // request would make travel to the program and back every time.
  alignas(64) std::atomic<std::uint64_t> queued_bits[ring_size / 64] = {};
  // The requests made since (the program's).
  alignas(64) std::uint64_t unpublished[ring_size / 64] = {};
  alignas(64) std::uint64_t made = 0;  // requests made (the program's, as what follows)
  std::uint64_t given_up = 0;  // and let go of since (made - given_up: slots in use)
  // Which slots the program knows to be free, and which a worker frees
  // (abandoned): the look for a free slot reads these, not the tags'
  // lines, which the workers' changes of the stages take away from it.
  std::uint8_t use[ring_size] = {};
  std::vector<Stream> streams;
  // Listings whose first files may still be owed (files_owed tells), and
  // the streams of the files of listings dropped since, to be let go.
  std::vector<int> listings_owed;
  std::vector<std::uint64_t> orphans;
  unsigned char* buffers = nullptr;
  // The program waiting for a worker's result: it sets program_waits under
  // the lock and then looks at the slot's stage; a worker publishes a
  // result and then looks at program_waits, and takes the lock to wake it
  // when set. Both sides use sequentially consistent operations, so one of
  // them sees the other's change and no wake-up is lost.
  alignas(64) std::mutex lock;
  std::condition_variable result;
  std::atomic<bool> program_waits{false};
  // Raised whenever the tally function or its search changes: a request
  // made before is not tallied.
  alignas(64) std::atomic<std::uint64_t> tally_epoch{1};
  // Each worker's room for a tally's full list (nullptr: no tallies).
  TalliedLine* tally_lists = nullptr;
  unsigned tally_lists_count = 0;
};

// Built where the ring is first made: a run without workers leaves its
// 280 KiB untouched, out of the resident set (constructed at start-up,
// they were a tenth of a one-thread search's peak).
alignas(Ring) unsigned char ring_room[sizeof(Ring)];
Ring* ring_built = nullptr;
Ring& built_ring_storage() {
  if (ring_built == nullptr) ring_built = new (ring_room) Ring;
  return *ring_built;
}
// What the workers read at every look for work, on a cache line of its own:
// a variable of the program's that shared it would be fetched back and
// forth at every write (a walk ran 22 % slower so).
alignas(64) Ring* ring = nullptr;  // the built storage once the buffers and the placeholder are had
// Set (release) once ring is, for the workers, which start before it.
std::atomic<bool> ring_open{false};
// The program's alone.
alignas(64) bool decided = false;
bool given_back = false;  // ahead_give_back: no request is made any more
int placeholder = -1;
std::uint64_t last_stream = 0;


// The whole file behind fd, read as the gate reads a file: to a read that
// gives nothing, or to the size the file had (a size of 0 tells nothing).
// False when a read fails or the file holds more than fits.
bool read_whole(int fd, Slot& s) {
  const std::size_t size = static_cast<std::size_t>(s.file.st.st_size);
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = host.read(fd, s.buffer + length, ahead_largest - length);
    if (got < 0) {
      // A regular file whose read would wait is at its end.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      break;
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
    if (size != 0 && length == size) break;
    if (length == ahead_largest) return false;  // grown past what fits: the program reads it
  }
  s.file.bytes = s.buffer;
  s.file.length = length;
  return true;
}

// A directory listed as the directory search lists one, in the order it
// hands the names on.
bool list_ahead(Slot& s) {
  s.described = false;
  std::vector<std::string> names;
  std::vector<unsigned char> kinds;
  if (host.read_dir(s.path.c_str(), &names, &kinds) != 0) return false;
  kinds.resize(names.size(), DT_UNKNOWN);
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  s.names.clear();
  s.kinds.clear();
  s.names.reserve(order.size());
  s.kinds.reserve(order.size());
  for (std::size_t i : order) {
    s.names.push_back(std::move(names[i]));
    s.kinds.push_back(kinds[i]);
  }
  // The path less its last '/': the entry itself, not what a link names.
  const std::string entry(s.path, 0, s.path.size() - 1);
  s.described = !entry.empty() && host.lstat(entry.c_str(), &s.directory_st) == 0 &&
                S_ISDIR(s.directory_st.st_mode);
  return true;
}

// The tally of a file read whole, as of a block whose first byte begins a
// line, where the request was made with a tally function that is still the
// run's; kept where it lists few enough lines.
void tally_file(const Worker& w, Slot& s) {
  if (s.tally_fn == nullptr || w.index >= ring->tally_lists_count ||
      s.tally_epoch != static_cast<std::uint32_t>(ring->tally_epoch.load()))
    return;
  TalliedLine* list = ring->tally_lists + static_cast<std::size_t>(w.index) * tallied_lines_most;
  BlockGrid grid;
  grid.known = true;
  BlockTally& t = s.file.tally;
  s.tally_fn(s.tally_search, s.file.bytes, s.file.length, after_last_crlf(s.file.bytes, 0, s.file.length),
             grid, &t, list);
  if (t.ok && t.listed > ahead_listed_most) t.ok = false;
  if (!t.ok) return;
  std::copy(list, list + t.listed, s.listed);
  t.list = s.listed;
  count(worker_counts.files_tallied);
}

// The work of one request.
bool look_ahead(const Worker& w, Slot& s) {
  if (s.listing) return list_ahead(s);
  s.too_large = false;
  s.file.read = false;
  s.file.bytes = nullptr;
  s.file.length = 0;
  s.file.tally = BlockTally{};
  if (s.follow) {
    // A named file: only a regular file or a directory is opened at all
    // (opening a FIFO or a device ahead of the program would be seen), and
    // a directory needs no open.
    if (host.stat(s.path.c_str(), &s.file.st) != 0) return false;
    if (S_ISDIR(s.file.st.st_mode)) return true;
    if (!S_ISREG(s.file.st.st_mode)) return false;
  }
  const int fd = s.follow ? host.open_read(s.path.c_str()) : host.open_read_nofollow(s.path.c_str());
  if (fd < 0) return false;
  const bool regular = host.fstat(fd, &s.file.st) == 0 && S_ISREG(s.file.st.st_mode);
  s.too_large = regular && static_cast<std::uint64_t>(s.file.st.st_size) >= ahead_largest;
  bool ok = regular && !s.too_large && read_whole(fd, s);
  host.close(fd);
  s.file.read = ok;
  if (ok) tally_file(w, s);
  return ok;
}

// look_ahead, where running out of memory (a listing's names, their
// order) fails the request as any other failure does: the program does
// the work itself when it comes to it, and the run goes on.
bool look_ahead_or_fail(const Worker& w, Slot& s) {
  try {
    return look_ahead(w, s);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whether the one worker that serves files ahead takes each stream's
// requests from its far end: the program withdraws the near ones and does
// them itself (see settle_request), so the two meet in the middle instead
// of the program waiting on the worker for the very file it needs next.
bool from_far_end = false;

// Takes the queued request of the highest rank, the earliest of them (the
// latest, from_far_end): its slot, or -1 when another worker or a
// withdrawal came first.
int take_request() {
  int best = -1;
  std::uint32_t best_rank = 0;
  std::uint64_t best_number = 0;
  const bool far = from_far_end;
  for (std::size_t word = 0; word < ring_size / 64; ++word) {
    // Acquire: the tags of the slots it names were written before it.
    for (std::uint64_t bits = ring->queued_bits[word].load(std::memory_order_acquire); bits != 0;
         bits &= bits - 1) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      const Tag& t = ring->tags[i];
      if (t.stage.load(std::memory_order_relaxed) != queued) continue;
      const std::uint32_t rank = t.rank.load(std::memory_order_relaxed);
      const std::uint64_t number = t.number.load(std::memory_order_relaxed);
      if (best < 0 || rank > best_rank ||
          (rank == best_rank && (far ? number > best_number : number < best_number))) {
        best = static_cast<int>(i);
        best_rank = rank;
        best_number = number;
      }
    }
  }
  if (best < 0) return -1;
  std::uint32_t expected = queued;
  // Sequentially consistent, as ahead_tallies_end's look at the stages.
  if (!ring->tags[best].stage.compare_exchange_strong(expected, working)) return -1;
  ring->queued_bits[best / 64].fetch_and(~(std::uint64_t{1} << (best % 64)), std::memory_order_relaxed);
  return best;
}

bool make_ahead() {
  if (decided) return ring != nullptr;
  decided = true;
  // The program's own read buffer first: files ahead get only the room
  // left after it. The slots' buffers then, before a worker is started:
  // where there is no room for them, no worker's stack takes room from the
  // program either.
  if (workers_planned() == 0 || !hold_spare_read_buffer()) return false;
  auto* buffers = static_cast<unsigned char*>(host.allocate(4096, ring_size * ahead_largest));
  if (buffers == nullptr) return false;
  if (workers_first() == 0) {
    host.release(buffers);
    return false;
  }
  from_far_end = workers_planned() == 1;
  // The placeholder: a descriptor above the handle range, which every
  // handle over a file read ahead is a copy of.
  descriptor_opening();
  const int first = host.open_read("/");
  if (first >= 0) {
    placeholder = host.duplicate(first, placeholder_lowest);
    close_descriptor(first);
  }
  if (placeholder < 0) {
    host.release(buffers);
    return false;
  }
  // Room for each worker's tally lists; without it, files are not tallied.
  const unsigned lists = workers_planned();
  Ring& ring_storage = built_ring_storage();
  ring_storage.tally_lists = static_cast<TalliedLine*>(
      host.allocate(64, static_cast<std::size_t>(lists) * tallied_lines_most * sizeof(TalliedLine)));
  ring_storage.tally_lists_count = ring_storage.tally_lists != nullptr ? lists : 0;
  ring_storage.buffers = buffers;
  for (std::size_t i = 0; i < ring_size; ++i) ring_storage.slots[i].buffer = buffers + i * ahead_largest;
  ring = &ring_storage;
  ring_open.store(true, std::memory_order_release);
  return true;
}

// A listing's request let go: what was asked for with it is let go too,
// when it is safe to drop their streams.
void forget_listing(int k) {
  Slot& s = ring->slots[k];
  s.owed = false;
  if (s.asked.files != 0) ring->orphans.push_back(s.asked.files);
  if (s.asked.listings != 0) ring->orphans.push_back(s.asked.listings);
  s.asked.files = s.asked.listings = 0;
}

// The program lets go of the request at slot k, done: its own record
// says the slot is free (the tag's line is the workers' to read until the
// next request: small tree, 15 processors, 42.7 ms against 44.0 ms with
// the stage written at the take and at the letting go).
void let_go(int k) {
  ring->use[k] = unused;
  ++ring->given_up;
}

// Withdraws a queued request; false when a worker has taken it.
bool withdraw(int k) {
  std::uint32_t stage = queued;
  if (!ring->tags[k].stage.compare_exchange_strong(stage, free_slot)) return false;
  ring->use[k] = unused;
  ++ring->given_up;
  // Its bit, wherever it is.
  const std::uint64_t bit = std::uint64_t{1} << (k % 64);
  if ((ring->unpublished[k / 64] & bit) != 0) {
    ring->unpublished[k / 64] &= ~bit;
  } else {
    ring->queued_bits[k / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
  return true;
}

// Lets a request go: a queued or done one is free now, one a worker holds
// is freed by that worker.
void drop(int k) {
  if (ring->slots[k].listing) forget_listing(k);
  if (withdraw(k)) return;
  std::uint32_t stage = working;
  if (ring->tags[k].stage.compare_exchange_strong(stage, abandoned)) {
    ring->use[k] = left_to_a_worker;
    ++ring->given_up;  // the worker frees it
    count_here(worker_counts.requests_abandoned);
    return;
  }
  let_go(k);  // done
}

// Waits for the worker at slot k: spinning first, then sleeping.
std::uint32_t wait_done(int k) {
  std::atomic<std::uint32_t>& stage = ring->tags[k].stage;
  const int spin = workers_may_spin() ? spins_before_sleep : 0;
  for (int i = 0; i < spin; ++i) {
    const std::uint32_t now = stage.load(std::memory_order_acquire);
    if (now != working) return now;
    spin_pause();
  }
  // A wait that may be long (a slow disk): what the program wrote goes out
  // first.
  flush_collected_writes();
  std::unique_lock<std::mutex> hold(ring->lock);
  ring->program_waits.store(true);
  std::uint32_t now;
  while ((now = stage.load()) == working) ring->result.wait(hold);
  ring->program_waits.store(false);
  return now;
}

Stream* find_stream(std::uint64_t id) {
  for (std::size_t i = ring->streams.size(); i-- > 0;)
    if (ring->streams[i].id == id) return &ring->streams[i];
  return nullptr;
}

}  // namespace

namespace {

bool any_queued() {
  for (const std::atomic<std::uint64_t>& bits : ring->queued_bits)
    if (bits.load(std::memory_order_relaxed) != 0) return true;
  return false;
}

}  // namespace

bool ahead_queued() { return ring_open.load(std::memory_order_acquire) && any_queued(); }

bool ahead_work(Worker& w) {
  if (!w.takes_files) return false;
  if (!ring_open.load(std::memory_order_acquire) || !any_queued()) return false;
  const int k = take_request();
  if (k < 0) return true;  // another worker or a withdrawal came first: look again
  Slot& s = ring->slots[k];
  std::atomic<std::uint32_t>& stage = ring->tags[k].stage;
  s.ok = look_ahead_or_fail(w, s);
  if (s.ok) count(worker_counts.files_read_ahead);
  std::uint32_t expected = working;
  if (!stage.compare_exchange_strong(expected, done)) stage.store(free_slot);  // abandoned
  if (ring->program_waits.load()) {
    std::lock_guard<std::mutex> hold(ring->lock);
    ring->result.notify_all();
  }
  return true;
}

const AheadFile* AheadHold::operator->() const { return &ring->slots[slot_].file; }

void AheadHold::reset() {
  if (slot_ >= 0 && ring != nullptr) let_go(slot_);
  slot_ = -1;
}

bool files_ahead_enabled = true;

bool ahead_available() {
  if (decided && (ring == nullptr || given_back)) return false;  // a run without them
  return files_ahead_enabled && (host_files_are_posix() || workers_forced()) && make_ahead();
}

void ahead_settle() {
  if (ring == nullptr) return;
  ahead_wake();  // what is not published yet is never taken
  for (const Tag& t : ring->tags) {
    for (;;) {
      const std::uint32_t stage = t.stage.load();
      if (stage != queued && stage != working && stage != abandoned) break;
      if (stage == queued && workers_alive() == 0) break;  // nobody left to take it
      spin_pause();
    }
  }
}

std::uint64_t ahead_new_stream() { return ++last_stream; }

namespace {

// How a request ranks with the workers, from the depth of its directory:
// the walk goes down first, so the deeper the sooner; a directory's files
// rank before the listings of its subdirectories (and the files asked for
// with those, early), which rank before the files of the directory above.
// A file of directory a/b/ ranks 7, the listing of a/b/c/ and its files
// asked for early 6, a file of a/ 5 (never 0: no rank yet).
std::uint32_t rank_of(std::string_view path, bool listing, bool early) {
  const auto depth = static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '/'));
  return listing || early ? 2 * depth : 2 * depth + 3;
}

// Slots kept free of requests made early, for the files and listings the
// walk asks for when it comes to them.
constexpr std::uint64_t kept_for_the_walk = 40;

// The request for directory + name (a listing's: its path ends in '/');
// name may be empty, directory hold the whole path.
bool request(std::uint64_t stream, std::string_view directory, std::string_view name, bool follow,
             bool listing, bool early = false) {
  if (ring == nullptr || given_back) return false;
  if (early && ring->made - ring->given_up + kept_for_the_walk >= ring_size) return false;
  if (const Stream* owed = find_stream(stream); owed != nullptr && owed->given_up) return false;
  // A free slot, looked for from behind the last one used.
  int k = -1;
  for (std::size_t i = 0; i < ring_size && k < 0; ++i) {
    const std::size_t at = (ring->made + i) % ring_size;
    const std::uint8_t use = ring->use[at];
    if (use == unused || (use == left_to_a_worker &&
                          ring->tags[at].stage.load(std::memory_order_acquire) == free_slot))
      k = static_cast<int>(at);
  }
  if (k < 0) return false;
  Slot& s = ring->slots[k];
  s.path.assign(directory);
  s.path.append(name);
  if (listing && !name.empty()) s.path.push_back('/');
  const std::string_view path = s.path;
  s.follow = follow;
  s.listing = listing;
  s.tally_fn = listing ? nullptr : block_tally_fn;
  s.tally_search = block_tally_search;
  s.tally_epoch = static_cast<std::uint32_t>(ring->tally_epoch.load(std::memory_order_relaxed));
  Stream* owed = find_stream(stream);
  if (owed == nullptr) {
    ring->streams.push_back(Stream{stream, {}});
    owed = &ring->streams.back();
  }
  // A stream's requests are of one directory, or of the subdirectories of
  // one: they rank alike.
  if (owed->rank == 0) owed->rank = rank_of(path, listing, early);
  Tag& t = ring->tags[k];
  ring->use[k] = used;
  t.rank.store(owed->rank, std::memory_order_relaxed);
  t.number.store(ring->made++, std::memory_order_relaxed);
  owed->slots.push_back(k);
  // A listing's own record (a file's is never looked at, and a listing's
  // is cleared when it is let go: its line is not fetched for a file).
  if (listing) {
    s.owed = true;
    s.early = early;
    s.asked = ListingAhead();
    ring->listings_owed.push_back(k);
  }
  t.stage.store(queued, std::memory_order_release);
  ring->unpublished[k / 64] |= std::uint64_t{1} << (k % 64);
  count_here(worker_counts.files_asked);
  // A walk that goes on past its first files has the rest of the workers.
  if (worker_counts.files_asked.load(std::memory_order_relaxed) == all_workers_after) workers_running();
  return true;
}

// The slot of the stream's earliest request for path + name, once no
// worker is at it (stage: done, or free when the request was withdrawn):
// -1 when the stream holds no such request. The stream's requests in front
// of it are dropped, and it is no longer the stream's.
int settle_request(Stream* owed, std::string_view path, std::string_view name, std::uint32_t* stage) {
  const std::size_t length = path.size() + name.size();
  auto at = std::find_if(owed->slots.begin(), owed->slots.end(), [&](int k) {
    const std::string& asked = ring->slots[k].path;
    return asked.size() == length && asked.compare(0, path.size(), path) == 0 &&
           asked.compare(path.size(), name.size(), name) == 0;
  });
  if (at == owed->slots.end()) return -1;
  std::for_each(owed->slots.begin(), at, drop);
  const int k = *at;
  owed->slots.erase(owed->slots.begin(), at + 1);
  // Looked at before it is withdrawn: a locked change of a stage a worker
  // has just written costs more than the look.
  *stage = ring->tags[k].stage.load(std::memory_order_acquire);
  if (*stage == queued && withdraw(k)) {
    *stage = free_slot;  // the workers are busy further on: quicker done here
    return k;
  }
  if (*stage == queued) *stage = ring->tags[k].stage.load(std::memory_order_acquire);
  if (*stage == working) *stage = wait_done(k);
  return k;
}

// The regular files of a listing asked for as soon as it is done, so that
// the first of them are read when the walk comes to its directory (it
// would wait for the first otherwise: one wait a directory), a lone file
// too, as a search of one asks for it. Eight: the walk's next batch of its
// files is asked for as it enters the directory, and with six it waited for
// the first of that batch, asked for 5 to 20 us before (15 processors:
// mixed tree 45.5 ms against 46.9, small tree 39.2 against 40.7; with 12
// the 300,000 files took 4 % longer, their slots kept by the listings
// above).
constexpr std::size_t listed_files_ahead = 8;

// And the listings of its first subdirectories: the walk may go down into
// one right away, and would wait for it.
constexpr std::size_t listed_directories_ahead = 2;

// Asks for the first entries of the listing done at slot k of the kind
// given (DT_REG: files, DT_DIR: the listings of subdirectories), most of
// them at most, in a stream of their own, ranked as the listing: the
// stream (0: none asked for), and the last name in *last.
std::uint64_t ask_first(int k, unsigned char kind, std::size_t most, std::string* last) {
  Slot& s = ring->slots[k];
  const bool directories = kind == DT_DIR;
  std::uint64_t stream = 0;
  std::size_t asked = 0;
  for (std::size_t i = 0; i < s.names.size() && asked < most; ++i) {
    const std::string& name = s.names[i];
    if (s.kinds[i] != kind || (directories && (name == "." || name == ".."))) continue;
    if (stream == 0) stream = ahead_new_stream();
    if (!request(stream, s.path, name, false, directories, true)) break;
    *last = name;
    ++asked;
  }
  if (asked == 0 && stream != 0) ahead_drop_stream(stream);
  return asked == 0 ? 0 : stream;
}

// What is asked for once the listing at slot k is done; whether any was.
bool ask_first_entries(int k) {
  Slot& s = ring->slots[k];
  s.owed = false;
  if (!s.ok) return false;
  if (s.asked.files == 0) s.asked.files = ask_first(k, DT_REG, listed_files_ahead, &s.asked.last_file);
  if (!s.early && s.asked.listings == 0)
    s.asked.listings = ask_first(k, DT_DIR, listed_directories_ahead, &s.asked.last_listing);
  return s.asked.files != 0 || s.asked.listings != 0;
}

}  // namespace

bool ahead_request(std::uint64_t stream, std::string_view path, bool follow) {
  return request(stream, path, {}, follow, false);
}

bool ahead_request(std::uint64_t stream, std::string_view directory, std::string_view name) {
  return request(stream, directory, name, false, false);
}

bool ahead_request_listing(std::uint64_t stream, std::string_view directory, std::string_view name) {
  return request(stream, directory, name, false, true);
}

bool ahead_take_listing(std::uint64_t stream, std::string_view directory,
                        std::vector<std::string>* names, std::vector<unsigned char>* kinds,
                        ListingAhead* asked) {
  *asked = ListingAhead();
  if (ring == nullptr) return false;
  Stream* owed = find_stream(stream);
  if (owed == nullptr) return false;
  std::uint32_t stage = free_slot;
  const int k = settle_request(owed, directory, {}, &stage);
  if (k >= 0) {
    // What was asked for with it is the caller's now (or let go with the
    // slot): its files rank as the files of the directory searched, and
    // its listings are no longer early ones.
    Slot& s = ring->slots[k];
    if (stage == done && s.ok) {
      std::swap(*asked, s.asked);
      if (Stream* files = find_stream(asked->files); files != nullptr && !files->slots.empty()) {
        files->rank = rank_of(ring->slots[files->slots.front()].path, false, false);
        for (int f : files->slots) ring->tags[f].rank.store(files->rank, std::memory_order_relaxed);
      }
      std::vector<int> listings;
      if (const Stream* early = find_stream(asked->listings))
        listings.assign(early->slots.begin(), early->slots.end());
      for (int l : listings) {
        Slot& listing = ring->slots[l];
        listing.early = false;
        // One done already, whose files are asked for, has its
        // subdirectories' listings asked for now.
        if (!listing.owed && ring->tags[l].stage.load(std::memory_order_acquire) == done &&
            ask_first_entries(l))
          ahead_wake();
      }
    }
    forget_listing(k);
  }
  if (k < 0 || stage == free_slot) return false;
  Slot& s = ring->slots[k];
  const bool ok = stage == done && s.ok;
  if (ok) {
    names->swap(s.names);
    kinds->swap(s.kinds);
  }
  s.names.clear();
  s.kinds.clear();
  let_go(k);
  return ok;
}

void ahead_ask_listed_files() {
  if (ring == nullptr) return;
  while (!ring->orphans.empty()) {
    const std::uint64_t orphan = ring->orphans.back();
    ring->orphans.pop_back();
    ahead_drop_stream(orphan);
  }
  std::vector<int>& owed = ring->listings_owed;
  bool asked = false;
  for (std::size_t i = 0; i < owed.size();) {
    const int k = owed[i];
    const std::uint32_t stage = ring->tags[k].stage.load(std::memory_order_acquire);
    if (ring->slots[k].owed && (stage == queued || stage == working)) {
      ++i;
      continue;
    }
    owed[i] = owed.back();
    owed.pop_back();
    if (ring->slots[k].owed && stage == done) asked |= ask_first_entries(k);
  }
  if (asked) ahead_wake();
}

void ahead_tallies_end() {
  if (ring == nullptr) return;
  ring->tally_epoch.fetch_add(1);
  for (std::size_t i = 0; i < ring_size; ++i) {
    std::uint32_t stage;
    while ((stage = ring->tags[i].stage.load()) == working || stage == abandoned) spin_pause();
    if (stage == done) ring->slots[i].file.tally.ok = false;
  }
}

void ahead_wake() {
  if (ring == nullptr) return;
  for (std::size_t word = 0; word < ring_size / 64; ++word)
    if (ring->unpublished[word] != 0)
      ring->queued_bits[word].fetch_or(std::exchange(ring->unpublished[word], 0), std::memory_order_release);
  workers_wake(WorkKind::files, every_worker);
}

bool ahead_listing_status(std::uint64_t stream, std::string_view directory, struct stat* st) {
  if (ring == nullptr) return false;
  const Stream* owed = find_stream(stream);
  if (owed == nullptr) return false;
  for (int k : owed->slots) {
    const Slot& s = ring->slots[k];
    if (s.path.size() != directory.size() + 1 || s.path.compare(0, directory.size(), directory) != 0) continue;
    if (ring->tags[k].stage.load(std::memory_order_acquire) != done || !s.ok || !s.described) return false;
    *st = s.directory_st;
    return true;
  }
  return false;
}

std::size_t ahead_outstanding(std::uint64_t stream) {
  if (ring == nullptr) return 0;
  const Stream* owed = find_stream(stream);
  return owed == nullptr ? 0 : owed->slots.size();
}

namespace {

// The lines of [from, from + n) fetched into the program's cache, a hint.
void prefetch(const void* from, std::size_t n) {
  const auto* p = static_cast<const char*>(from);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(p + at);
}

// The bytes of a file read ahead the program fetches before it takes it:
// its first lines and its last (where the search looks for the last line
// end first).
constexpr std::size_t prefetched_bytes = 2048;

// Fetches what the program reads of the stream's next requests while it
// works on the one taken now: each line a worker wrote is a fetch from
// another processor's cache, which would otherwise be waited for in turn
// (a dozen of them a file). The tag and the worker's part of the request
// after next; the path of the next and of the one after it, which the take
// compares (its first bytes missed the cache: 7 % of the program's thread
// in the small tree, 47.4 ms against 45.6 ms on 15 processors); the bytes
// of the next, once it is done (fetched while the worker still writes
// them, they would travel twice).
void fetch_next(const Stream& owed) {
  if (owed.slots.size() > 1) {
    const int after = owed.slots[1];
    __builtin_prefetch(&ring->tags[after]);
    const Slot& s = ring->slots[after];
    prefetch(&s.ok, sizeof(Slot) - static_cast<std::size_t>(reinterpret_cast<const char*>(&s.ok) -
                                                            reinterpret_cast<const char*>(&s)) -
                        sizeof s.listed);
    __builtin_prefetch(s.path.data());
  }
  if (owed.slots.empty()) return;
  const int next = owed.slots.front();
  __builtin_prefetch(ring->slots[next].path.data());
  if (ring->tags[next].stage.load(std::memory_order_acquire) != done) return;
  const Slot& s = ring->slots[next];
  if (s.listing || !s.ok || !s.file.read || s.file.length == 0) return;
  prefetch(s.file.bytes, std::min(s.file.length, prefetched_bytes));
  if (s.file.length > prefetched_bytes) __builtin_prefetch(s.file.bytes + s.file.length - 1);
}

}  // namespace

AheadHold ahead_take(std::uint64_t stream, std::string_view path, std::string_view name) {
  if (ring == nullptr) return AheadHold();
  Stream* owed = find_stream(stream);
  if (owed == nullptr) return AheadHold();
  // The stream's earliest request for path; those made before it were
  // passed over (the walk did not look at them).
  std::uint32_t stage = free_slot;
  const int k = settle_request(owed, path, name, &stage);
  if (k < 0 || stage == free_slot) return AheadHold();
  // Standard output's own file is read by the program, after what it has
  // written so far has gone out.
  if (stage == done && ring->slots[k].too_large) {
    if (++owed->too_large_in_row >= too_large_most) {
      owed->given_up = true;
      std::for_each(owed->slots.begin(), owed->slots.end(), drop);
      owed->slots.clear();
    }
  } else if (stage == done) {
    owed->too_large_in_row = 0;
  }
  if (stage != done || !ring->slots[k].ok || is_output_file(ring->slots[k].file.st)) {
    let_go(k);
    return AheadHold();
  }
  fetch_next(*owed);
  return AheadHold(k);
}

void ahead_copy_path(const AheadHold& held, std::string* path) {
  // A copy, not a swap: a write to the request's line, which a worker has
  // read, would hold up the program's next stores (and the walker's read
  // of the record just written: 1 ms more in the mixed tree).
  path->assign(ring->slots[held.slot_].path);
}

void ahead_drop_stream(std::uint64_t stream) {
  if (ring == nullptr) return;
  Stream* owed = find_stream(stream);
  if (owed == nullptr) return;
  std::for_each(owed->slots.begin(), owed->slots.end(), drop);
  ring->streams.erase(ring->streams.begin() + (owed - ring->streams.data()));
}

int ahead_handle_number() { return host.duplicate(placeholder, 0); }

void reset_ahead_state() {
  if (ring == nullptr) return;
  for (Stream& owed : ring->streams) std::for_each(owed.slots.begin(), owed.slots.end(), drop);
  ring->streams.clear();
  ring->listings_owed.clear();
  ring->orphans.clear();
}

namespace {

// The slots' buffers and the workers' tally lists given back.
void release_buffers(Ring& r) {
  for (Slot& s : r.slots) s.buffer = nullptr;
  host.release(r.buffers);
  r.buffers = nullptr;
  host.release(r.tally_lists);
  r.tally_lists = nullptr;
  r.tally_lists_count = 0;
}

}  // namespace

bool ahead_give_back() {
  if (ring == nullptr || given_back) return false;
  given_back = true;
  // Every stream is dropped: the requests made with a listing need no
  // record of their own to be let go (which would take room).
  for (Slot& s : ring->slots) {
    s.owed = false;
    s.asked.files = s.asked.listings = 0;
  }
  reset_ahead_state();
  ahead_settle();  // no worker is in a slot from here on, and none takes one
  bool held = false;
  for (std::size_t i = 0; i < ring_size; ++i) {
    if (ring->use[i] == used) {
      held = true;  // a handle's file, or the entry found last: kept
      continue;
    }
    Slot& s = ring->slots[i];
    std::string().swap(s.path);
    std::vector<std::string>().swap(s.names);
    std::vector<unsigned char>().swap(s.kinds);
    std::string().swap(s.asked.last_file);
    std::string().swap(s.asked.last_listing);
  }
  std::vector<Stream>().swap(ring->streams);
  std::vector<int>().swap(ring->listings_owed);
  std::vector<std::uint64_t>().swap(ring->orphans);
  if (!held) release_buffers(*ring);
  count_here(worker_counts.memory_given_back);
  return true;
}

namespace {

void reset_ring_storage(Ring& ring_storage) {
  ring_storage.streams.clear();
  ring_storage.listings_owed.clear();
  ring_storage.orphans.clear();
  ring_storage.given_up = ring_storage.made;
  for (std::size_t i = 0; i < ring_size; ++i) {
    ring_storage.tags[i].stage.store(free_slot);
    ring_storage.use[i] = unused;
  }
  for (std::size_t word = 0; word < ring_size / 64; ++word) {
    ring_storage.queued_bits[word].store(0);
    ring_storage.unpublished[word] = 0;
  }
  ring_storage.program_waits.store(false);
  release_buffers(ring_storage);
}

}  // namespace

void reset_files_ahead() {
  // No worker runs now; no handle holds a slot.
  if (ring_built != nullptr) reset_ring_storage(*ring_built);
  if (placeholder >= 0) host.close(placeholder);
  placeholder = -1;
  ring = nullptr;
  ring_open.store(false);
  decided = false;
  given_back = false;
  from_far_end = false;
}

}  // namespace litseek
