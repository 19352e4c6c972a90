// The block ring: a large regular file read ahead in blocks of 1 MiB by the
// pool's workers (pread into a ring of blocks, or, with one worker, mapped
// where they lie; each put through the program's tally function where one
// is set), so that the copy out of the page cache, and the search of whole
// blocks, run on other processors while the program searches the block
// before.
//
// It owns the ring and the one stretch being read. A worker reads through a
// descriptor of its own table for the stretch's file, taken from the
// program's descriptor while the stretch is on (under the lock), so a
// stretch stopped with reads in flight never makes a worker read the next
// file that takes the same handle number. Invariants: slot k % ring_slots
// holds block k of the current stretch from the moment a worker has read it
// until the program has gone past it; a worker reads block k only while
// k < consumed + ring_slots and no worker of an earlier stretch still writes
// that slot; a stopped stretch is abandoned at once (its reads in flight end
// in their slots and are thrown away).
//
// The grids: a tally needs to know where the pieces of the line at its
// block's first byte are cut. Block 0 is given it by the program's window
// at the start, and each block, once read, passes on to the next its last
// line start (or, without a CR LF, what it was given). A worker waits for
// its block's a bounded time only, after its own read: the one before it
// that reads slowly (or not at all) costs the block its grid, and the
// block is then tallied from its first CR LF, never waited on for long.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "base/crlf.h"

namespace litseek {

namespace {

constexpr std::size_t block_bytes = 1024 * 1024;
constexpr std::uint64_t ring_slots = 8;
// Up to this many workers, the program reads blocks itself rather than
// wait for one (program_reads_a_block). With more it would mostly wait a
// few microseconds, and a block of its own costs it a read and a search:
// 1 GiB on 15 processors (seven workers) took 0.046 s without it and 0.054 s
// with it for the rare literal, 0.113 s and 0.141 s for the count of a
// common word; on 4 (three workers) 0.071 s and 0.057 s, 0.219 s and 0.187 s.
constexpr unsigned program_reads_with_workers = 3;
// The blocks the program reads itself are mapped where they lie
// (map_around) rather than read into their slots: each then costs no copy,
// and counts 2 MiB (or 4) of resident pages while it is mapped. Where the
// program had taken several ahead, the peak resident set on two processors
// went from 11 MiB to 25 MiB; beyond this many held at once, they are read.
constexpr unsigned program_maps_most = 2;
// With one worker, the worker maps its blocks too, and the blocks claimed
// and not yet gone past are at most mapped_depth, about 2 MiB of the
// resident set each (the peak on two processors: 10.5 MiB with 4 ahead,
// 12.5 to 13.3 MiB with 5, 18.7 MiB with 8). On two processors, 1 GiB
// with the rare literal took 86 ms with the worker's copies and 66 ms
// without; counting a common word, which the worker's copies suited (the block it then counted was
// in its cache), 317 ms with them, and 335, 330, 326 and 327 ms with 4, 5,
// 6 and 8 blocks mapped ahead. With three workers and four blocks mapped
// ahead, the count took 253 ms against 196 ms: there the workers read.
constexpr std::uint64_t mapped_depth = 5;

// What block k of a stretch passes on to block k + 1: once its read is
// done, the grid, then tag (release) naming the stretch and the block. Twice
// as many as the slots, so that block k's is not written over before block
// k + 1's worker has read it (block k + 2 * ring_slots is claimed only once
// the program has gone past block k + 1); a worker of an abandoned stretch
// that reads one written over since sees its tag change.
struct GridAfter {
  std::atomic<std::uint64_t> tag{0};
  std::atomic<std::uint64_t> grid{0};  // packed: -origin, known, after_cr
};
constexpr std::uint64_t grids_kept = 2 * ring_slots;

std::uint64_t grid_tag(std::uint64_t stretch, std::uint64_t block) {
  return (stretch << 32) ^ (block + 1);
}

std::uint64_t pack(const BlockGrid& g) {
  return static_cast<std::uint64_t>(-g.origin) << 3 | (g.guessed ? 4u : 0u) |
         (g.known ? 2u : 0u) | (g.after_cr ? 1u : 0u);
}

BlockGrid unpack(std::uint64_t v) {
  BlockGrid g;
  g.guessed = (v & 4) != 0;
  g.known = (v & 2) != 0;
  g.after_cr = (v & 1) != 0;
  g.origin = -static_cast<std::int64_t>(v >> 3);
  return g;
}

void publish(GridAfter& after, std::uint64_t tag, const BlockGrid& grid) {
  after.tag.store(0, std::memory_order_relaxed);
  after.grid.store(pack(grid), std::memory_order_release);
  after.tag.store(tag, std::memory_order_release);
}

// The grid published under tag: the block before was claimed first, and
// its worker publishes once its read is done, so the wait is about a read
// of a block; it spins, then yields, and gives up (unknown) after
// grid_wait_most, whatever keeps that read.
constexpr auto grid_wait_most = std::chrono::milliseconds(50);

// The grid published under tag, if it is there.
bool take_grid(const GridAfter& before, std::uint64_t tag, BlockGrid* g) {
  if (before.tag.load(std::memory_order_acquire) != tag) return false;
  const std::uint64_t v = before.grid.load(std::memory_order_acquire);
  if (before.tag.load(std::memory_order_acquire) != tag) return false;  // written over
  *g = unpack(v);
  return true;
}

BlockGrid published(const GridAfter& before, std::uint64_t tag) {
  auto take = [&](BlockGrid* g) { return take_grid(before, tag, g); };
  BlockGrid g;
  const int spins = workers_may_spin() ? spins_before_sleep : 0;
  for (int i = 0; i < spins; ++i) {
    if (take(&g)) return g;
    spin_pause();
  }
  const auto until = std::chrono::steady_clock::now() + grid_wait_most;
  while (std::chrono::steady_clock::now() < until) {
    if (take(&g)) return g;
    std::this_thread::yield();
  }
  return BlockGrid{};
}

// The grid of the block after data[0..n), whose own grid is `grid` and
// whose last CR LF ends at last (0: none).
BlockGrid grid_after(const BlockGrid& grid, const unsigned char* data, std::size_t n,
                     std::size_t last) {
  BlockGrid next;
  next.after_cr = n > 0 && data[n - 1] == cr;
  if (last > 0) {
    next.known = true;
    next.origin = static_cast<std::int64_t>(last) - static_cast<std::int64_t>(n);
  } else if (grid.known) {
    // No CR LF within: the line goes on, unless one spans the edge before.
    next.known = true;
    next.guessed = grid.guessed;
    const bool spans = grid.after_cr && n > 0 && data[0] == lf;
    next.origin = (spans ? 1 : grid.origin) - static_cast<std::int64_t>(n);
  }
  return next;
}

struct Slot {
  std::uint64_t stretch = 0;  // which stretch its result is for
  std::uint64_t block = 0;    // and which block of it
  bool ready = false;
  // What ready says, for the program to spin on without the lock: the
  // block + 1 it is ready with in the current stretch, or 0.
  std::atomic<std::uint64_t> ready_block{0};
  bool writing = false;       // a worker reads into it now (of any stretch)
  bool refused = false;       // the worker could not reach the file
  ssize_t length = 0;         // bytes read, or -1
  int error = 0;
  BlockTally tally;
  // A block mapped where it lies, in the stretches of map_block bytes it
  // lies in (map_around): the mapping, from the first of them, given back
  // with the block.
  const unsigned char* map = nullptr;
  std::size_t map_length = 0;
};

// On cache lines of its own (as is all the workers write or take locks on):
// a read-only table of the search that shared a line with the lock would be
// fetched anew by every worker at each lock and unlock.
struct alignas(64) Ring {
  std::mutex lock;
  std::condition_variable done;   // the program waits for a block
  unsigned char* blocks = nullptr;  // ring_slots blocks
  TalliedLine* lists = nullptr;     // a tally's list for each block
  Slot slots[ring_slots];
  bool active = false;
  int fd = -1;                  // the program's descriptor
  std::uint64_t stretch = 0;    // numbers the stretches, from 1
  std::uint64_t from = 0;       // offset of block 0
  std::uint64_t to = 0;         // end of the stretch
  std::uint64_t blocks_in = 0;  // in the stretch
  std::uint64_t claimed = 0;    // blocks handed to workers so far
  std::uint64_t consumed = 0;   // blocks the program has gone past
  BlockTallyFn tally = nullptr;  // what each block read goes through
  const void* search = nullptr;  // and the search it is given
  BlockGrid first_grid;          // block 0's
  GridAfter grids[grids_kept];   // block k's for block k + 1, at k % grids_kept
  bool program_waits = false;
  bool program_reads = false;   // the program reads blocks too (few workers)
  bool may_map = false;         // the file's reads are the host's own: its blocks may be mapped
  bool maps = false;            // the workers map their blocks too (one worker)
  unsigned maps_held = 0;       // slots whose blocks are mapped now
  std::uint64_t depth = ring_slots;  // blocks claimed past consumed, at most
  // Whether a block may be claimed now, and the stretch that is on (0:
  // none), written under the lock and read without it: the workers look
  // here before they take the lock, so that a full ring costs the program
  // no wait on it, and before they let go of a stretch's descriptor.
  alignas(64) std::atomic<bool> claimable{false};
  std::atomic<std::uint64_t> on_stretch{0};
  void update_claimable() {
    claimable.store(active && claimed < blocks_in && claimed < consumed + depth,
                    std::memory_order_release);
    on_stretch.store(active ? stretch : 0, std::memory_order_release);
  }
};

Ring ring;
// Set (release) once the ring's buffers are, for the workers, which start
// before them.
alignas(64) std::atomic<bool> ring_made{false};
alignas(64) bool ring_refused = false;  // the program's alone

bool make_ring() {
  if (ring_made) return true;
  if (ring_refused) return false;
  ring_refused = true;
  if (workers_planned() == 0) return false;
  // The blocks before the workers: where there is no room for them, no
  // worker's stack takes room from the program either.
  auto* blocks = static_cast<unsigned char*>(host.allocate(4096, ring_slots * block_bytes));
  auto* lists = static_cast<TalliedLine*>(host.allocate(64, ring_slots * tallied_lines_most * sizeof(TalliedLine)));
  if (blocks == nullptr || lists == nullptr || workers_running() == 0) {
    host.release(blocks);
    host.release(lists);
    return false;
  }
  ring.blocks = blocks;
  ring.lists = lists;
  ring_made.store(true, std::memory_order_release);
  ring_refused = false;
  return true;
}

// Block k's grid where the block before has not handed its own on yet,
// from the newest grid an earlier block handed on, if that block held no
// CR LF: the blocks between are taken to hold none either, as in LF text
// and in lines of many blocks. A guess, and a safe one: a tally is taken
// only where the reader stands just at the tally's first piece start, and
// from a piece start on the pieces are the data's own, so a tally begun
// where no piece begins is never taken (the search reads that block
// itself). Waited for instead, each block's grid came one block after the
// one before, and the blocks of LF text were tallied one after another: on
// two processors LF text took twice as long as CR LF text.
bool guessed_grid(std::uint64_t stretch, std::uint64_t k, BlockGrid* g) {
  const auto block = static_cast<std::int64_t>(block_bytes);
  for (std::uint64_t back = 2; back < grids_kept && back <= k; ++back) {
    const std::uint64_t j = k - back;
    BlockGrid after;
    if (!take_grid(ring.grids[j % grids_kept], grid_tag(stretch, j), &after)) continue;
    // after is block j + 1's: an origin a block or more back says block j
    // held no CR LF.
    if (!after.known || after.origin > -block) return false;
    g->known = true;
    g->guessed = true;
    g->after_cr = false;
    g->origin = after.origin - static_cast<std::int64_t>(back - 1) * block;
    return true;
  }
  return false;
}

// Block k's grid in stretch `stretch`: block 0's from the ring's start,
// else as block k - 1 handed it on; where wait says so and it has not, as
// guessed_grid guesses it, or else waited for (a bounded while).
BlockGrid grid_of_block(std::uint64_t stretch, std::uint64_t k, const BlockGrid& first, bool wait) {
  if (k == 0) return first;
  const GridAfter& before = ring.grids[(k - 1) % grids_kept];
  const std::uint64_t tag = grid_tag(stretch, k - 1);
  BlockGrid g;
  if (take_grid(before, tag, &g) || !wait) return g;
  if (guessed_grid(stretch, k, &g)) return g;
  return published(before, tag);
}

// A block claimed for a read: which, where in the file, how many bytes,
// and the slot it is read into.
struct Claim {
  std::uint64_t k = 0;
  std::uint64_t at = 0;
  std::size_t n = 0;
  unsigned char* into = nullptr;
  Slot* slot = nullptr;
};

// Under the lock: claims the next block for a read, or false when none may
// be claimed now (the ring is full, done, or the slot's reader of an
// abandoned stretch is still at it: that reader wakes the workers).
bool claim_next(Claim* c) {
  if (!ring.active || ring.claimed >= ring.blocks_in || ring.claimed >= ring.consumed + ring.depth)
    return false;
  const std::uint64_t k = ring.claimed;
  Slot& s = ring.slots[k % ring_slots];
  if (s.writing) return false;
  ++ring.claimed;
  ring.update_claimable();
  s.writing = true;
  s.ready = false;
  s.ready_block.store(0, std::memory_order_relaxed);
  c->k = k;
  c->at = ring.from + k * block_bytes;
  c->n = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, ring.to - c->at));
  c->into = ring.blocks + (k % ring_slots) * block_bytes;
  c->slot = &s;
  return true;
}

// A claimed block's bytes, as fetch_block had them: mapped where they lie
// (map: the mapping, which the slot holds until the program goes past the
// block), or read into the claim's slot.
struct Fetched {
  const unsigned char* data = nullptr;
  std::size_t got = 0;  // bytes there
  int error = 0;        // the errno of a read that failed (0: none)
  const unsigned char* map = nullptr;
  std::size_t map_length = 0;
};

// Under the lock: block k of the current stretch is in its slot.
void fill_slot(const Claim& c, bool refused, const Fetched& b, const BlockTally& tally) {
  Slot& s = *c.slot;
  s.stretch = ring.stretch;
  s.block = c.k;
  s.ready = true;
  s.refused = refused;
  s.length = b.error != 0 && b.got == 0 ? -1 : static_cast<ssize_t>(b.got);
  s.error = b.error;
  s.tally = tally;
  s.map = b.map;
  s.map_length = b.map_length;
  if (b.map != nullptr) ++ring.maps_held;
  s.ready_block.store(c.k + 1, std::memory_order_release);
}

// Block bytes n at offset at of fd into `into`, by as many reads as it
// takes: the bytes read, short at the file's end, with *error the errno of
// a read that failed (0: none).
std::size_t read_block(int fd, unsigned char* into, std::size_t n, std::uint64_t at, int* error) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = host.pread(fd, into + got, n - got, static_cast<off_t>(at + got));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else {
      if (r < 0) *error = errno;
      break;
    }
  }
  return got;
}

// The stretches of map_block bytes that claimed block c lies in (one, or
// two where it runs across an edge), mapped from fd as map_held_stretch
// maps them; else nullptr (the block is read). *length: the mapping's.
const unsigned char* map_around(const Claim& c, int fd, std::size_t* length) {
  const std::uint64_t from = c.at / map_block * map_block;
  const std::uint64_t to = (c.at + c.n + map_block - 1) / map_block * map_block;
  *length = static_cast<std::size_t>(to - from);
  return map_held_stretch(fd, from, *length);
}

// Claimed block c through fd: mapped (map_around) where maps says it may
// be and the file holds it, else read into its slot.
Fetched fetch_block(const Claim& c, int fd, bool maps) {
  Fetched b;
  if (maps) b.map = map_around(c, fd, &b.map_length);
  if (b.map != nullptr) {
    count(worker_counts.blocks_mapped);
    b.data = b.map + c.at % map_block;
    b.got = c.n;
  } else {
    b.data = c.into;
    b.got = read_block(fd, c.into, c.n, c.at, &b.error);
  }
  return b;
}

}  // namespace

bool ring_work(Worker& w) {
  if (!ring_made.load(std::memory_order_acquire) || !ring.claimable.load(std::memory_order_acquire))
    return false;
  std::unique_lock<std::mutex> hold(ring.lock);
  Claim c;
  if (!claim_next(&c)) return false;
  const std::uint64_t k = c.k;
  const std::uint64_t stretch = ring.stretch;
  if (w.file_stretch != stretch) {
    if (w.file >= 0) host.close(w.file);
    // The program's descriptor is open while the stretch is on, and it is on.
    w.file = host.import_descriptor(ring.fd);
    w.file_stretch = stretch;
  }
  const int fd = w.file;
  const std::size_t n = c.n;
  TalliedLine* list = ring.lists + (k % ring_slots) * tallied_lines_most;
  const BlockTallyFn tally_fn = ring.tally;
  const void* search = ring.search;
  const BlockGrid first_grid = ring.first_grid;
  const bool maps = ring.maps;
  hold.unlock();

  Fetched b;
  if (fd >= 0) {
    b = fetch_block(c, fd, maps);
    count(worker_counts.blocks_read);
  }
  const unsigned char* const data = b.data;
  const std::size_t got = b.got;
  const int error = b.error;
  BlockTally tally;
  // One look for the last CR LF, for the next block's grid and the tally
  // (in LF text a pass over the whole block); none where no tally is made
  // (nor will be in this stretch).
  const bool tallying = tally_fn != nullptr && error == 0 && got > 0;
  const std::size_t lines_end = tallying ? after_last_crlf(data, 0, got) : 0;
  // The next block's grid, handed on before this block waits for its own
  // where it does not depend on it (the block holds a CR LF). The look
  // comes before the wait: in LF text each block then hands its grid on as
  // soon as it has its own, where a look after the wait put the looks of
  // all the blocks one after another.
  auto hand_on = [&](const BlockGrid& grid) {
    publish(ring.grids[k % grids_kept], grid_tag(stretch, k),
            tallying && got == n ? grid_after(grid, data, got, lines_end) : BlockGrid{});
  };
  if (lines_end > 0 || !tallying) hand_on(BlockGrid{});
  // This block's grid (the one before passes it on). A block with a CR LF
  // in its first 512 bytes loses little without the grid (its tally begins
  // after that CR LF): it waits for none, so CR LF text costs no wait.
  BlockGrid grid = first_grid;
  if (tallying) {
    const std::size_t near = std::min<std::size_t>(got, 512);
    grid = grid_of_block(stretch, k, first_grid, lf_after_cr(data, 1, near) >= near);
  }
  if (lines_end == 0 && tallying) hand_on(grid);
  if (tallying) {
    tally_fn(search, data, got, lines_end, grid, &tally, list);
    if (tally.ok) count(worker_counts.blocks_tallied);
  }

  hold.lock();
  c.slot->writing = false;
  const bool current = ring.active && ring.stretch == stretch;
  // The program may wait for every slot's writer (ring_tallies_end).
  if (!current && ring.program_waits) ring.done.notify_all();
  if (current) {
    fill_slot(c, fd < 0, b, tally);
    if (ring.program_waits) ring.done.notify_all();
  }
  hold.unlock();
  if (!current && b.map != nullptr) host.unmap(b.map, b.map_length);
  // A slot written for a stretch abandoned since may be what a claim of the
  // current one waits for.
  if (!current) workers_wake(WorkKind::ring, every_worker);
  return true;
}

void ring_worker_lost() {
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.done.notify_all();
}

void ring_idle(Worker& w) {
  // Kept while its stretch is on: a ring that is full for a moment would
  // otherwise have every worker take the descriptor anew for each block (a
  // thousand imports and closes a GiB, and the count of a common word 5 %
  // slower).
  if (w.file < 0 || ring.on_stretch.load(std::memory_order_acquire) == w.file_stretch) return;
  host.close(w.file);
  w.file = -1;
  w.file_stretch = 0;
}

bool ring_start(int fd, std::uint64_t from, std::uint64_t to, BlockTallyFn tally,
                const void* search, const BlockGrid& grid) {
  if (to <= from || !make_ring()) return false;
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    if (ring.active) return false;  // another handle has the ring
    ring.active = true;
    ring.fd = fd;
    ++ring.stretch;
    ring.from = from;
    ring.to = to;
    ring.blocks_in = (to - from + block_bytes - 1) / block_bytes;
    ring.claimed = 0;
    ring.consumed = 0;
    ring.tally = tally;
    ring.search = search;
    ring.program_reads = workers_planned() <= program_reads_with_workers;
    ring.may_map = host_files_are_posix() && host.pread == posix_host_calls().pread;
    ring.maps = workers_planned() == 1 && ring.may_map;
    ring.depth = ring.maps ? mapped_depth : ring_slots;
    ring.first_grid = grid;
    for (Slot& s : ring.slots) {
      s.ready = false;
      s.ready_block.store(0, std::memory_order_relaxed);
    }
    ring.update_claimable();
  }
  workers_wake(WorkKind::ring, every_worker);
  return true;
}

namespace {

// The program's share of the reading, where workers are few: instead of
// waiting for one, it maps the next block no worker has claimed (or reads
// it into its slot) itself, with its own descriptor and without a tally
// (it searches that block itself when it gets there). With one worker,
// each thread then reads and searches about half the blocks: one worker
// that copied every block for the program to search cost the search its
// cache (0.20 s a GiB on two processors, against 0.11 s without a worker;
// 0.08 s with each thread copying half, 0.05 s with both mapping). False
// when no block may be claimed; the lock is held again on return.
bool program_reads_a_block(std::unique_lock<std::mutex>& hold) {
  Claim c;
  if (!ring.program_reads || !claim_next(&c)) return false;
  const bool tallies = ring.tally != nullptr;
  const std::uint64_t stretch = ring.stretch;
  const BlockGrid first_grid = ring.first_grid;
  // Mapped where the file holds all of the stretch around the block, and
  // searched where it lies: the program's share then costs no copy (on two
  // processors, the 1 % literal with line numbers took 156 ms a GiB with
  // both threads copying, against 136 ms for one thread alone that maps).
  const bool maps = ring.may_map && (ring.maps || ring.maps_held < program_maps_most);
  hold.unlock();
  // A host read of the program's: what it wrote goes out first.
  flush_collected_writes();
  const Fetched b = fetch_block(c, ring.fd, maps);
  const unsigned char* const data = b.data;
  const std::size_t got = b.got;
  const int error = b.error;
  count_here(worker_counts.blocks_read_here);
  // The next block's grid, as a worker's read hands it on: from this
  // block's last CR LF, or, in a block without one, from its own grid,
  // which the block before hands on (a bounded wait, as for a worker: that
  // block is the one the program waits for next).
  if (tallies) {
    const std::size_t lines_end = error == 0 ? after_last_crlf(data, 0, got) : 0;
    BlockGrid next;
    if (error == 0 && got == c.n) {
      // Its own grid is asked for only where it holds no CR LF at all.
      const BlockGrid grid =
          lines_end == 0 ? grid_of_block(stretch, c.k, first_grid, true) : first_grid;
      next = grid_after(grid, data, got, lines_end);
    }
    publish(ring.grids[c.k % grids_kept], grid_tag(stretch, c.k), next);
  }
  hold.lock();
  // Only the program stops a stretch, so this one is still on.
  c.slot->writing = false;
  fill_slot(c, false, b, BlockTally{});
  return true;
}

// The slot's mapping given back, where its block was mapped.
void unmap_slot(Slot& s) {
  if (s.map == nullptr) return;
  host.unmap(s.map, s.map_length);
  s.map = nullptr;
  --ring.maps_held;
}

}  // namespace

RingBlock ring_next(int fd) {
  RingBlock b;
  std::unique_lock<std::mutex> hold(ring.lock);
  if (!ring.active || ring.fd != fd || ring.consumed >= ring.blocks_in) return b;
  const std::uint64_t k = ring.consumed;
  const Slot& s = ring.slots[k % ring_slots];
  auto ready = [&] { return s.ready && s.stretch == ring.stretch && s.block == k; };
  while (!ready() && program_reads_a_block(hold)) {
  }
  if (!ready()) {
    // A block is read and searched in about a millisecond: a short spin
    // (where each thread has a processor) saves a sleep and a wake. Then a
    // wait that may be long (a slow disk): what the program wrote goes out
    // first.
    hold.unlock();
    if (workers_may_spin()) {
      // A program that reads blocks too waits only for a block a worker
      // is in the middle of, about as long as a read and a search of its
      // own take: it spins through them (on two processors, 0.11 s a GiB
      // with the short spin and 300 sleeps, 0.08 s with this one and 3).
      const int spins = ring.program_reads ? 20 * spins_before_sleep : spins_before_sleep;
      for (int i = 0; i < spins && s.ready_block.load(std::memory_order_acquire) != k + 1; ++i)
        spin_pause();
    }
    flush_collected_writes();
    hold.lock();
    ring.program_waits = true;
    ring.done.wait(hold, [&] { return ready() || workers_alive() == 0; });
    ring.program_waits = false;
    if (!ready()) {
      b.refused = true;  // no worker is left: the program reads on by itself
      b.at = ring.from + k * block_bytes;
      return b;
    }
  }
  b.refused = s.refused;
  b.at = ring.from + k * block_bytes;
  b.data = s.map != nullptr ? s.map + b.at % map_block
                             : ring.blocks + (k % ring_slots) * block_bytes;
  b.length = s.length;
  b.error = s.error;
  b.tally = s.tally;
  b.list = ring.lists + (k % ring_slots) * tallied_lines_most;
  return b;
}

void ring_release(int fd) {
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    if (!ring.active || ring.fd != fd) return;
    unmap_slot(ring.slots[ring.consumed % ring_slots]);
    ring.slots[ring.consumed % ring_slots].ready = false;
    ring.slots[ring.consumed % ring_slots].ready_block.store(0, std::memory_order_relaxed);
    ++ring.consumed;
    ring.update_claimable();
  }
  workers_wake(WorkKind::ring, 1);
}

void ring_stop(int fd) {
  if (!ring_made) return;
  std::unique_lock<std::mutex> hold(ring.lock);
  if (!ring.active || ring.fd != fd) return;
  // Abandoned: reads in flight end in their slots, which the next stretch
  // claims only once they have.
  ring.active = false;
  ring.fd = -1;
  ring.update_claimable();
  for (Slot& s : ring.slots) {
    if (s.writing) count_here(worker_counts.requests_abandoned);
    unmap_slot(s);
    s.ready = false;
    s.ready_block.store(0, std::memory_order_relaxed);
  }
  hold.unlock();
  // Workers asleep with the file's descriptor let go of it.
  workers_wake(WorkKind::ring, every_worker);
}

namespace {

// The blocks and their tally lists given back.
void release_blocks() {
  host.release(ring.blocks);
  host.release(ring.lists);
  ring.blocks = nullptr;
  ring.lists = nullptr;
}

bool none_writing() {
  for (const Slot& s : ring.slots)
    if (s.writing) return false;
  return true;
}

// Waits, the lock held, until no worker reads into a slot (or none is
// left); true when none does.
bool wait_for_no_writer(std::unique_lock<std::mutex>& hold) {
  ring.program_waits = true;
  ring.done.wait(hold, [] { return none_writing() || workers_alive() == 0; });
  ring.program_waits = false;
  return none_writing();
}

}  // namespace

void ring_tallies_end() {
  if (!ring_made.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> hold(ring.lock);
  // The blocks claimed from now on are read, not tallied.
  ring.tally = nullptr;
  ring.search = nullptr;
  wait_for_no_writer(hold);
}

bool ring_give_back() {
  if (!ring_made.load(std::memory_order_acquire)) return false;
  std::unique_lock<std::mutex> hold(ring.lock);
  if (ring.active) return false;  // a handle reads its blocks now
  // Reads of a stretch abandoned may still be in flight: they end first.
  if (!wait_for_no_writer(hold)) return false;
  for (Slot& s : ring.slots) unmap_slot(s);
  release_blocks();
  ring_made.store(false, std::memory_order_release);
  ring_refused = true;  // not made again in this run
  count_here(worker_counts.memory_given_back);
  return true;
}

void reset_ring() {
  // No worker runs now.
  release_blocks();
  ring.active = false;
  ring.fd = -1;
  ring.claimable.store(false);
  ring.on_stretch.store(0);
  for (Slot& s : ring.slots) {
    unmap_slot(s);
    s.stretch = s.block = 0;
    s.ready = s.writing = s.refused = false;
    s.ready_block.store(0);
  }
  ring.program_waits = false;
  ring_made.store(false);
  ring_refused = false;
}

}  // namespace litseek
