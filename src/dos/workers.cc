// The pool of worker threads beneath the gate: how many a run may have,
// starting them (each with a small stack, every signal blocked and a
// descriptor table of its own), one queue of wake-ups for both kinds of
// work, stopping and joining them, and their counts.
//
// A worker that cannot be had (a refused thread, no memory for its stack,
// no table of its own) means fewer workers, or none: the program then does
// the work itself, with the same output. Nothing here ever ends a run.
//
// Sleeping and waking: a worker reads the wake-up epoch, looks for work,
// and sleeps only while the epoch is still what it read. Whoever publishes
// work raises the epoch and then looks at the count of sleepers; a worker
// about to sleep counts itself and then looks at the epoch. Both sides use
// sequentially consistent operations, so at least one of them sees the
// other's change: either the publisher sees a sleeper and wakes it (under
// the lock, which the sleeper holds from its count to its wait), or the
// worker sees the new epoch and does not sleep. No wake-up is lost.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"

namespace litseek {

WorkerCounts worker_counts;

namespace {

// Threads in all, the program's own among them. Ten: the ring of a large
// file keeps up with the search with seven workers (the absent-literal row
// went from 0.107 s with three to 0.067 s with seven on 15 processors; it
// takes 0.041 s with seven or nine now); a walk's files ahead want more:
// on 15 processors the mixed tree of bench/run.sh took 54 ms with five of
// seven workers on them, 52 ms with six of eight, 51 ms with seven of nine
// and 50.5 ms with eight of ten (processor time 0.31, 0.35, 0.39 and
// 0.43 s), the tree of 300,000 files 457, 449, 437 and 441 ms, and the
// small tree, 46.6 ms with five of seven, 45.8 ms with seven of nine and
// 47.4 ms with eight of ten.
constexpr unsigned most_threads = 10;
// A worker's stack: its deepest call is a directory listing's 32 KiB
// buffer; the default 8 MiB each would be most of what an address-space
// limit of a few dozen MiB allows.
constexpr std::size_t worker_stack = 256 * 1024;
// Each worker's descriptors are numbered from a base of its own, above the
// program's handles (0 to 25) and the placeholder at 32: a tool that keys
// descriptors by number (ThreadSanitizer) then sees no two threads share
// one.
constexpr int descriptor_base = 64;
constexpr int descriptor_span = 16;

// The workers that serve files ahead as well as the ring: all of four or
// fewer, else all but two. The program's thread takes a file of a walk in
// about 2 us, and a worker reads and tallies one in 5 to 10 us: the tree
// of bench/run.sh (15 processors, seven workers) took 65.8 ms with four,
// 61.0 ms with five and 62.4 ms with six, whose spinning cost 37 ms and
// 91 ms more processor time than four; with nine workers, 51.9 ms with six
// and 50.8 ms with seven. On four processors one of three
// was too few: the small tree took 0.128 s against 0.062 s with all three,
// and 100,000 file arguments 0.45 s against 0.26 s. The ring takes them
// all.
unsigned files_workers(unsigned n) { return n > 4 ? n - 2 : n; }

struct Sleepers {
  std::condition_variable wake;
  std::atomic<unsigned> count{0};
};

struct alignas(64) Pool {
  Worker workers[most_threads - 1];
  std::uintptr_t ids[most_threads - 1] = {};
  unsigned launched = 0;  // threads the host started
  std::mutex lock;
  Sleepers ring_only;  // sleeping workers that serve the ring alone
  Sleepers both;       // and those that serve files ahead too
  std::condition_variable settled;  // the program, for the start of every worker
  unsigned started = 0;  // workers running (with a table of their own; under the lock)
  std::atomic<unsigned> failed{0};  // workers that ended at once: no table of their own
  // Raised at each publication of work of its kind (the stopping too), each
  // on a cache line of its own: the ring's workers do not watch the walk's.
  alignas(64) std::atomic<std::uint64_t> ring_epoch{0};
  alignas(64) std::atomic<std::uint64_t> files_epoch{0};
  std::atomic<bool> stopping{false};
};

Pool pool;
bool decided = false;
unsigned planned = 0;
unsigned processors = 1;
bool start_refused = false;
unsigned forced = 0;

// "12" is 12; "0", "-3", "2x", "" and anything else not wholly a number of
// at least 1 is as if the variable were not set (0).
unsigned threads_asked(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  unsigned long n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    n = std::min<unsigned long>(n * 10 + static_cast<unsigned long>(*c - '0'), 1u << 20);
  }
  return static_cast<unsigned>(n);
}

// A small text file read whole through the host table ("" when it cannot).
std::string read_small(const std::string& path) {
  const int fd = host.open_read(path.c_str());
  if (fd < 0) return std::string();
  char text[4096];
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = host.read(fd, text + length, sizeof text - 1 - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (length == sizeof text - 1) break;
  }
  host.close(fd);
  return std::string(text, length);
}

// The whole numbers at the start of text, as "%lld %lld" scans them: each
// after any white space, with an optional sign. How many of want were read
// (the first that is not a number ends the scan: "max 100000" gives none;
// so does one beyond the range of long long). Scanned by hand: the C
// library's formatted scan is some 200 KiB of its code made resident in
// every run for these two numbers.
int scan_numbers(std::string_view text, long long* out, int want) {
  std::size_t at = 0;
  for (int got = 0; got < want; ++got) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    // from_chars takes a '-' but not a '+'.
    if (at + 1 < text.size() && text[at] == '+' && text[at + 1] >= '0' && text[at + 1] <= '9') ++at;
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), out[got]);
    if (error != std::errc()) return got;
    at += static_cast<std::size_t>(end - first);
  }
  return want;
}

// Processors a quota of quota per period allows: at least one.
unsigned quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return ~0u;
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// The CPU quota of the process's own cgroup, and of each one above it: the
// fewest processors any of them allows (~0u: none set). cgroup v2: the
// cpu.max of the path that /proc/self/cgroup gives for the unified
// hierarchy; v1: cpu.cfs_quota_us and cpu.cfs_period_us of the path it
// gives for the cpu controller, under the usual mount points. In a
// container that shows its own cgroup as the root, the path is "/".
unsigned quota_limit() {
  unsigned limit = ~0u;
  const std::string table = read_small("/proc/self/cgroup");
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    bool v1_cpu = false;
    for (std::size_t c = 0; c <= controllers.size();) {
      std::size_t comma = controllers.find(',', c);
      if (comma == std::string::npos) comma = controllers.size();
      if (controllers.compare(c, comma - c, "cpu") == 0) v1_cpu = true;
      c = comma + 1;
    }
    const bool v2 = line.compare(0, 3, "0::") == 0;
    if (!v2 && !v1_cpu) continue;
    for (;;) {
      const std::string dir = path == "/" ? std::string() : path;
      if (v2) {
        long long max[2] = {0, 0};  // quota, period
        if (scan_numbers(read_small("/sys/fs/cgroup" + dir + "/cpu.max"), max, 2) == 2)
          limit = std::min(limit, quota_processors(max[0], max[1]));
      } else {
        for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
          long long quota = 0, period = 0;
          if (scan_numbers(read_small(mount + dir + "/cpu.cfs_quota_us"), &quota, 1) == 1 &&
              scan_numbers(read_small(mount + dir + "/cpu.cfs_period_us"), &period, 1) == 1) {
            limit = std::min(limit, quota_processors(quota, period));
            break;
          }
        }
      }
      if (path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

void decide() {
  if (decided) return;
  decided = true;
  processors = std::max(host.processors(), 1u);
  processors = std::min(processors, std::max(quota_limit(), 1u));
  unsigned threads = processors;
  if (const unsigned asked = threads_asked(dos_env_lookup("LITSEEK_THREADS")); asked != 0)
    threads = asked;  // also above the processors: the user's choice
  if (forced != 0) threads = forced + 1;
  planned = std::min(threads, most_threads) - 1;
}

// What a worker watches: the ring's epoch, and the walk's too where it
// serves both.
std::uint64_t epoch_for(const Worker& w, std::memory_order order = std::memory_order_seq_cst) {
  return pool.ring_epoch.load(order) + (w.takes_files ? pool.files_epoch.load(order) : 0);
}

void worker_main(void* self) {
  Worker& w = *static_cast<Worker*>(self);
  const bool own = host.own_descriptor_table(descriptor_base + static_cast<int>(w.index) * descriptor_span) == 0;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (own) {
      ++pool.started;
    } else {
      pool.failed.fetch_add(1);
    }
    pool.settled.notify_all();
  }
  if (!own) {
    ring_worker_lost();  // the program may be waiting on the ring for it
    return;  // its table is the program's: it may open nothing
  }
  const bool spin = workers_may_spin();
  for (;;) {
    const std::uint64_t seen = epoch_for(w);
    if (pool.stopping.load()) break;
    // The two kinds take turns at being looked at first, so neither waits
    // on the other.
    w.ring_first = !w.ring_first;
    const bool did = w.ring_first ? (ring_work(w) || ahead_work(w)) : (ahead_work(w) || ring_work(w));
    if (did) continue;
    ring_idle(w);
    if (spin) {
      int i = 0;
      // A batch of files is woken for at its end, but a spinning worker
      // begins on its first request.
      while (i < spins_before_sleep && epoch_for(w, std::memory_order_relaxed) == seen &&
             !(w.takes_files && ahead_queued())) {
        spin_pause();
        ++i;
      }
      if (i < spins_before_sleep) continue;
    }
    Sleepers& mine = w.takes_files ? pool.both : pool.ring_only;
    std::unique_lock<std::mutex> hold(pool.lock);
    mine.count.fetch_add(1);
    while (epoch_for(w) == seen && !pool.stopping.load()) mine.wake.wait(hold);
    mine.count.fetch_sub(1);
  }
  ring_idle(w);
}

// Waits until every worker started has its table or has ended: how many
// run.
unsigned wait_settled() {
  std::unique_lock<std::mutex> hold(pool.lock);
  pool.settled.wait(hold, [] { return pool.started + pool.failed.load() == pool.launched; });
  return pool.started;
}

// Starts workers until want of them (at most the plan) have been started.
// Not waited for: the program's thread goes on while they get their tables.
// Started one at a time as a walk's requests showed the need, the tree of
// bench/run.sh took 0.108 s against 0.102 s with all at once, and 100,000
// file arguments 0.270 s against 0.245 s: after the first, the rest start
// at once.
void start_up_to(unsigned want) {
  const unsigned n = workers_planned();
  want = std::min(want, n);
  if (pool.launched >= want || start_refused) return;
  pool.stopping.store(false);
  // Every signal blocked while they start, so that they are born with it:
  // breaks, pipes and the rest stay the program's own thread's. All but the
  // bus error a mapped block of a file cut short raises on the thread that
  // reads it: the host's handler takes it there (blocked, it would end
  // the run).
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGBUS);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  for (unsigned i = pool.launched; i < want; ++i) {
    Worker& w = pool.workers[i];
    w = Worker{};
    w.index = i;
    w.takes_files = i < files_workers(n);
    if (host.start_thread(worker_main, &w, worker_stack, &pool.ids[i]) != 0) {
      start_refused = true;  // a limit: asking again would only fail again
      break;
    }
    ++pool.launched;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (host_under_thread_sanitizer) wait_settled();  // their numbers held before the program opens
}

}  // namespace

unsigned workers_planned() {
  decide();
  return planned;
}

unsigned workers_running() {
  start_up_to(most_threads);
  return workers_alive();
}



unsigned workers_first() {
  // Under ThreadSanitizer all at once: a worker started later would hold
  // numbers (dup2 in its own table) that an earlier one already uses in its
  // own, which the tool, keying descriptors by number, takes for a race.
  start_up_to(host_under_thread_sanitizer ? most_threads : 1);
  return workers_alive();
}

unsigned workers_alive() { return pool.launched - pool.failed.load(); }

unsigned workers_settled() {
  workers_running();
  return wait_settled();
}

bool workers_forced() { return forced != 0; }

bool workers_may_spin() {
  decide();
  return planned + 1 <= processors;
}

namespace {

void wake_some(Sleepers& s, unsigned n) {
  if (n >= s.count.load()) {
    s.wake.notify_all();
  } else {
    for (unsigned i = 0; i < n; ++i) s.wake.notify_one();
  }
}

}  // namespace

void workers_wake(WorkKind kind, unsigned n) {
  (kind == WorkKind::ring ? pool.ring_epoch : pool.files_epoch).fetch_add(1);
  const bool ring_only = kind == WorkKind::ring && pool.ring_only.count.load() != 0;
  if (!ring_only && pool.both.count.load() == 0) return;
  std::lock_guard<std::mutex> hold(pool.lock);
  // The ring's work goes to the workers that serve it alone first.
  if (kind == WorkKind::ring) {
    const unsigned first = std::min(n, pool.ring_only.count.load());
    wake_some(pool.ring_only, first);
    if (n > first) wake_some(pool.both, n - first);
  } else {
    wake_some(pool.both, n);
  }
}

void reset_workers() {
  if (pool.launched != 0) {
    pool.stopping.store(true);
    {
      std::lock_guard<std::mutex> hold(pool.lock);
      pool.ring_epoch.fetch_add(1);
      pool.ring_only.wake.notify_all();
      pool.both.wake.notify_all();
    }
    for (unsigned i = 0; i < pool.launched; ++i) host.join_thread(pool.ids[i]);
  }
  pool.launched = pool.started = 0;
  pool.failed.store(0);
  pool.stopping.store(false);
  reset_ring();
  reset_files_ahead();
  decided = false;
  start_refused = false;
  worker_counts.blocks_read.store(0);
  worker_counts.blocks_tallied.store(0);
  worker_counts.blocks_read_here.store(0);
  worker_counts.blocks_mapped.store(0);
  worker_counts.files_asked.store(0);
  worker_counts.files_read_ahead.store(0);
  worker_counts.files_tallied.store(0);
  worker_counts.requests_abandoned.store(0);
  worker_counts.memory_given_back.store(0);
}

void workers_force(unsigned n) {
  reset_workers();
  forced = std::min(n, most_threads - 1);
}

void report_worker_counts() {
  const char* path = dos_env_lookup("LITSEEK_WORKER_COUNTS");
  if (path == nullptr || *path == '\0') return;
  // Every worker started has had its start counted: one the host had not
  // run yet when the run ended still counts as started.
  const unsigned started = pool.launched != 0 ? wait_settled() : 0;
  const int fd = host.create_file(path);
  if (fd < 0) return;
  char text[512];
  const int n = std::snprintf(
      text, sizeof text, "workers %u\nblocks_read %llu\nblocks_tallied %llu\nblocks_read_here %llu\n"
      "blocks_mapped %llu\nfiles_asked %llu\nfiles_read_ahead %llu\nfiles_tallied %llu\nrequests_abandoned %llu\n"
      "memory_given_back %llu\n",
      started, static_cast<unsigned long long>(worker_counts.blocks_read.load()),
      static_cast<unsigned long long>(worker_counts.blocks_tallied.load()),
      static_cast<unsigned long long>(worker_counts.blocks_read_here.load()),
      static_cast<unsigned long long>(worker_counts.blocks_mapped.load()),
      static_cast<unsigned long long>(worker_counts.files_asked.load()),
      static_cast<unsigned long long>(worker_counts.files_read_ahead.load()),
      static_cast<unsigned long long>(worker_counts.files_tallied.load()),
      static_cast<unsigned long long>(worker_counts.requests_abandoned.load()),
      static_cast<unsigned long long>(worker_counts.memory_given_back.load()));
  if (n > 0) host.write(fd, text, static_cast<std::size_t>(n));
  host.close(fd);
}

}  // namespace litseek
