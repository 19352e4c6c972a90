// Read-ahead of a large regular file by worker threads: while the program
// searches one block, the workers read the next ones (pread into a ring of
// blocks), so the copy out of the page cache runs on other processors.
//
// It owns the workers, the ring and the one stretch being read ahead. The
// workers block every signal, make no call but the host's pread, and touch
// nothing of the gate's but the ring; the gate's state stays the main
// thread's alone. Invariants: ring slot k % ring_slots holds block k from
// the moment a worker has read it until the consumer has gone past it; a
// worker reads block k only while k < consumed + ring_slots; while a stretch
// is being stopped no worker holds a block, so the descriptor may be closed
// and the ring used again.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

namespace {

constexpr std::size_t block_bytes = 1024 * 1024;
constexpr std::uint64_t ring_slots = 8;
// Threads in all, the program's own among them.
constexpr unsigned most_threads = 8;

struct Slot {
  std::uint64_t block = ~std::uint64_t{0};  // which block it holds, when ready
  bool ready = false;
  ssize_t length = 0;  // bytes read, or -1
  int error = 0;
  BlockTally tally;
};

struct Pool {
  std::mutex lock;
  std::condition_variable work;   // workers wait for a block to read
  std::condition_variable done;   // the consumer waits for a block, or for quiet
  unsigned char* ring = nullptr;  // ring_slots blocks
  TalliedLine* lists = nullptr;   // a tally's list for each block
  Slot slots[ring_slots];
  bool active = false;
  int fd = -1;
  std::uint64_t from = 0;      // offset of block 0
  std::uint64_t to = 0;        // end of the stretch
  std::uint64_t blocks = 0;    // in the stretch
  std::uint64_t claimed = 0;   // blocks handed to workers so far
  std::uint64_t consumed = 0;  // blocks the consumer has gone past
  unsigned reading = 0;        // workers inside a pread now
  BlockTallyFn tally = nullptr;  // what each block read goes through
  const void* search = nullptr;  // and the search it is given
};

Pool* pool = nullptr;  // made with the first stretch, kept to the end
unsigned workers = 0;
bool threads_decided = false;
bool ring_decided = false;

// The processors this process may run on: its affinity, bounded by the
// cgroup's CPU quota where one is set.
unsigned processors_available() {
  cpu_set_t set;
  unsigned n = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  int fd = host.open_read("/sys/fs/cgroup/cpu.max");
  if (fd >= 0) {
    char text[64] = {};
    ssize_t got = host.read(fd, text, sizeof text - 1);
    host.close(fd);
    long long quota = 0, period = 0;
    if (got > 0 && std::sscanf(text, "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0)
      n = std::min(n, static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period)));
  }
  return std::max(n, 1u);
}

void worker_loop() {
  for (;;) {
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->work.wait(hold, [] {
      return pool->active && pool->claimed < pool->blocks &&
             pool->claimed < pool->consumed + ring_slots;
    });
    const std::uint64_t k = pool->claimed++;
    const int fd = pool->fd;
    const std::uint64_t at = pool->from + k * block_bytes;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, pool->to - at));
    unsigned char* into = pool->ring + (k % ring_slots) * block_bytes;
    const BlockTallyFn tally_fn = pool->tally;
    const void* search = pool->search;
    ++pool->reading;
    hold.unlock();
    std::size_t got = 0;
    int error = 0;
    while (got < n) {
      ssize_t r = host.pread(fd, into + got, n - got, static_cast<off_t>(at + got));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        if (r < 0) error = errno;
        break;
      }
    }
    BlockTally tally;
    if (tally_fn != nullptr && error == 0 && got > 0)
      tally_fn(search, into, got, &tally, pool->lists + (k % ring_slots) * tallied_lines_most);
    hold.lock();
    --pool->reading;
    Slot& s = pool->slots[k % ring_slots];
    s.block = k;
    s.ready = true;
    s.length = error != 0 && got == 0 ? -1 : static_cast<ssize_t>(got);
    s.error = error;
    s.tally = tally;
    pool->done.notify_all();
  }
}

// How many worker threads the machine allows in all (the program's own
// thread is one of the processors' count; one processor reads alone), and
// how they are shared between the read-ahead ring of a large file and the
// files ahead of a walk, in the order the two are first wanted: the ring
// takes every worker the walk has not taken; the walk takes all but three,
// or one on three to five processors and none on two, of what the ring
// has left.
unsigned threads_in_all = 0;
unsigned taken_by_ring = 0;
unsigned taken_by_walk = 0;
bool walk_claimed = false;

void decide_threads() {
  if (threads_decided) return;
  threads_decided = true;
  unsigned n = processors_available();
  if (const char* asked = dos_env_lookup("LITSEEK_THREADS")) {
    long want = std::strtol(asked, nullptr, 10);
    if (want >= 1) n = std::min(n, static_cast<unsigned>(want));
  }
  threads_in_all = std::min(n, most_threads) - 1;
}

bool make_pool() {
  decide_threads();
  if (pool == nullptr && !ring_decided) {
    ring_decided = true;
    const unsigned n = threads_in_all - taken_by_walk;
    if (n == 0) return false;
    void* ring = std::aligned_alloc(4096, ring_slots * block_bytes);
    if (ring == nullptr) return false;
    auto* lists = static_cast<TalliedLine*>(std::malloc(ring_slots * tallied_lines_most * sizeof(TalliedLine)));
    if (lists == nullptr) {
      std::free(ring);
      return false;
    }
    workers = taken_by_ring = n;
    pool = new Pool;
    pool->ring = static_cast<unsigned char*>(ring);
    pool->lists = lists;
    start_workers(workers, [](unsigned) { worker_loop(); });
  }
  return workers > 0;
}

}  // namespace

bool prefetch_start(int fd, std::uint64_t from, std::uint64_t to, BlockTallyFn tally,
                    const void* search) {
  if (to <= from || !make_pool()) return false;
  std::lock_guard<std::mutex> hold(pool->lock);
  if (pool->active) return false;  // another handle has the ring
  pool->active = true;
  pool->fd = fd;
  pool->from = from;
  pool->to = to;
  pool->blocks = (to - from + block_bytes - 1) / block_bytes;
  pool->claimed = 0;
  pool->consumed = 0;
  pool->tally = tally;
  pool->search = search;
  for (Slot& s : pool->slots) s = Slot{};
  pool->work.notify_all();
  return true;
}

PrefetchBlock prefetch_next(int fd) {
  PrefetchBlock b;
  std::unique_lock<std::mutex> hold(pool->lock);
  if (!pool->active || pool->fd != fd || pool->consumed >= pool->blocks) return b;
  const std::uint64_t k = pool->consumed;
  Slot& s = pool->slots[k % ring_slots];
  pool->done.wait(hold, [&] { return s.ready && s.block == k; });
  b.at = pool->from + k * block_bytes;
  b.data = pool->ring + (k % ring_slots) * block_bytes;
  b.length = s.length;
  b.error = s.error;
  b.tally = s.tally;
  b.list = pool->lists + (k % ring_slots) * tallied_lines_most;
  return b;
}

void prefetch_release(int fd) {
  std::lock_guard<std::mutex> hold(pool->lock);
  if (!pool->active || pool->fd != fd) return;
  pool->slots[pool->consumed % ring_slots].ready = false;
  ++pool->consumed;
  pool->work.notify_all();
}

void prefetch_stop(int fd) {
  if (pool == nullptr) return;
  std::unique_lock<std::mutex> hold(pool->lock);
  if (!pool->active || pool->fd != fd) return;
  pool->active = false;
  pool->done.wait(hold, [] { return pool->reading == 0; });
  pool->fd = -1;
}

void start_workers(unsigned n, void (*work)(unsigned index)) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  for (unsigned i = 0; i < n; ++i) std::thread(work, i).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

unsigned prefetch_workers() {
  make_pool();
  return workers;
}

unsigned ahead_worker_threads() {
  decide_threads();
  if (!walk_claimed) {
    walk_claimed = true;
    const unsigned want = threads_in_all > 3 ? threads_in_all - 3 : threads_in_all >= 2 ? 1 : 0;
    taken_by_walk = std::min(want, threads_in_all - taken_by_ring);
  }
  return taken_by_walk;
}

}  // namespace litseek
