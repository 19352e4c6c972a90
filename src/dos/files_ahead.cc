// Read-ahead of whole files by worker threads, for the files a walk is
// about to open: while the program searches one file, the workers open,
// describe, read and close the next ones, so the program's own thread makes
// no system call for a small file but the two that take and give back its
// handle number.
//
// It owns the ahead workers and a ring of request slots, each with a read
// buffer of its own. Each worker first gives itself a descriptor table of
// its own with nothing in it: the numbers of the program's descriptors are
// never taken, even for a moment, and a file a worker closes is closed for
// good. The workers block every signal, make no call but the host's (status,
// open, read, close) and touch nothing of the gate's but the slots.
//
// A slot's stage says who may touch it: the program alone while it is free,
// done or held (its result handed on, to a handle or a pending open); the
// one worker that moved it from queued to working while it is working.
// The program writes a request and then publishes it as queued; a worker
// claims it by moving it to working, and publishes its result as done.
// What the program gives up while a worker holds it becomes abandoned, and
// the worker frees it. A request goes into any free slot; a worker takes
// the queued request of the newest stream (the walk's deepest directory),
// the earliest made of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"

namespace litseek {

namespace {

constexpr std::size_t ring_size = 128;
// Waits (of the program for a worker, of a worker for work) spin this many
// times before sleeping: a small file is read in a few microseconds, and a
// sleep and a wake cost more than that.
constexpr int spins = 2000;
// The placeholder's descriptor lies above the DOS handle range (0 to 25).
constexpr int placeholder_lowest = 32;

enum Stage : std::uint32_t { free_slot, queued, working, done, held, abandoned };

// What the workers look at to choose a request: kept apart from the slots,
// in few cache lines. The stream (newest first) and the request's number
// only guide the choice: a stale value makes a worse one, never a wrong one.
struct Tag {
  std::atomic<std::uint32_t> stage{free_slot};
  std::atomic<std::uint32_t> stream{0};
  std::atomic<std::uint64_t> number{0};
};

struct alignas(64) Slot {
  // Written by the program before the slot is queued; read by workers.
  std::string path;
  bool follow = false;
  // Written by the worker before the slot is done.
  bool ok = false;
  AheadFile file{};
  unsigned char* buffer = nullptr;  // ahead_largest bytes
};

// The program's own record of a stream's requests still owed: their slots,
// in the order they were made.
struct Stream {
  std::uint64_t id = 0;
  std::deque<int> slots;
};

struct Ring {
  Tag tags[ring_size];
  Slot slots[ring_size];
  alignas(64) std::atomic<unsigned> queued_count{0};  // slots queued now
  alignas(64) std::uint64_t made = 0;  // requests made (the program's, as what follows)
  std::vector<Stream> streams;
  unsigned char* buffers = nullptr;
  // Sleeping: a worker with no request to take, the program waiting for a
  // worker's result. Each counts itself under the lock and looks again
  // before it sleeps; whoever changes what it waits for looks at the count
  // after the change, and takes the lock to wake it only when there is one.
  alignas(64) std::mutex lock;
  std::condition_variable work;
  std::condition_variable result;
  std::atomic<unsigned> idle{0};
  std::atomic<bool> program_waits{false};
  unsigned started = 0;  // workers with a table of their own (under the lock)
  unsigned failed = 0;   // workers that could not get one
};

Ring* ring = nullptr;  // made with the workers, kept to the end
unsigned ahead_workers = 0;
bool decided = false;
int placeholder = -1;
std::uint64_t last_stream = 0;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The whole file behind fd, read as the gate reads a file: to a read that
// gives nothing, or to the size the file had (a size of 0 tells nothing).
// False when a read fails or the file holds more than fits.
bool read_whole(int fd, Slot& s) {
  const std::size_t size = static_cast<std::size_t>(s.file.st.st_size);
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = host.read(fd, s.buffer + length, ahead_largest - length);
    if (got < 0) {
      if (errno == EINTR) continue;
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

// The work of one request.
bool look_ahead(Slot& s) {
  s.file.read = false;
  s.file.bytes = nullptr;
  s.file.length = 0;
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
  bool ok = host.fstat(fd, &s.file.st) == 0 && S_ISREG(s.file.st.st_mode) &&
            static_cast<std::uint64_t>(s.file.st.st_size) < ahead_largest && read_whole(fd, s);
  host.close(fd);
  s.file.read = ok;
  return ok;
}

// Waits for a request to take.
void wait_for_work() {
  for (int i = 0; i < spins; ++i) {
    if (ring->queued_count.load() != 0) return;
    pause();
  }
  std::unique_lock<std::mutex> hold(ring->lock);
  ring->idle.fetch_add(1);
  while (ring->queued_count.load() == 0) ring->work.wait(hold);
  ring->idle.fetch_sub(1);
}

// Takes the queued request of the newest stream, the earliest of them:
// its slot, or -1 when another worker or a withdrawal came first.
int take_request() {
  int best = -1;
  std::uint32_t best_stream = 0;
  std::uint64_t best_number = 0;
  for (std::size_t i = 0; i < ring_size; ++i) {
    const Tag& t = ring->tags[i];
    if (t.stage.load(std::memory_order_relaxed) != queued) continue;
    const std::uint32_t stream = t.stream.load(std::memory_order_relaxed);
    const std::uint64_t number = t.number.load(std::memory_order_relaxed);
    if (best < 0 || stream > best_stream || (stream == best_stream && number < best_number)) {
      best = static_cast<int>(i);
      best_stream = stream;
      best_number = number;
    }
  }
  if (best < 0) return -1;
  std::uint32_t expected = queued;
  if (!ring->tags[best].stage.compare_exchange_strong(expected, working, std::memory_order_acquire))
    return -1;
  ring->queued_count.fetch_sub(1);
  return best;
}

// Each worker's descriptors are numbered from its own base, above the
// program's.
constexpr int worker_descriptor_base = 64;
constexpr int worker_descriptor_span = 16;

void worker_loop(unsigned index) {
  {
    const bool own = host.own_descriptor_table(worker_descriptor_base +
                                               static_cast<int>(index) * worker_descriptor_span) == 0;
    std::lock_guard<std::mutex> hold(ring->lock);
    ++(own ? ring->started : ring->failed);
    ring->result.notify_all();
    if (!own) return;
  }
  for (;;) {
    if (ring->queued_count.load() == 0) {
      wait_for_work();
      continue;
    }
    const int k = take_request();
    if (k < 0) continue;
    Slot& s = ring->slots[k];
    std::atomic<std::uint32_t>& stage = ring->tags[k].stage;
    s.ok = look_ahead(s);
    std::uint32_t expected = working;
    if (!stage.compare_exchange_strong(expected, done)) stage.store(free_slot);  // abandoned
    if (ring->program_waits.load()) {
      std::lock_guard<std::mutex> hold(ring->lock);
      ring->result.notify_all();
    }
  }
}

bool make_workers() {
  if (decided) return ahead_workers > 0;
  decided = true;
  const unsigned n = ahead_worker_threads();
  if (n == 0) return false;
  // The placeholder: a descriptor above the handle range, which every
  // handle over a file read ahead is a copy of.
  const int first = host.open_read("/");
  if (first < 0) return false;
  placeholder = host.duplicate(first, placeholder_lowest);
  host.close(first);
  if (placeholder < 0) return false;
  void* buffers = std::aligned_alloc(4096, ring_size * ahead_largest);
  if (buffers == nullptr) return false;
  ring = new Ring;
  ring->buffers = static_cast<unsigned char*>(buffers);
  for (std::size_t i = 0; i < ring_size; ++i) ring->slots[i].buffer = ring->buffers + i * ahead_largest;
  start_workers(n, worker_loop);
  std::unique_lock<std::mutex> hold(ring->lock);
  ring->result.wait(hold, [&] { return ring->started + ring->failed == n; });
  // All or none: the workers that have a table of their own could go on,
  // but one that failed is a host that refuses, and the rest are idle.
  if (ring->failed != 0) return false;
  ahead_workers = n;
  return true;
}

// Withdraws a queued request; false when a worker has taken it.
bool withdraw(int k) {
  std::uint32_t stage = queued;
  if (!ring->tags[k].stage.compare_exchange_strong(stage, free_slot)) return false;
  ring->queued_count.fetch_sub(1);
  return true;
}

// Lets a request go: a queued or done one is free now, one a worker holds
// is freed by that worker.
void drop(int k) {
  if (withdraw(k)) return;
  std::uint32_t stage = working;
  if (ring->tags[k].stage.compare_exchange_strong(stage, abandoned)) return;
  ring->tags[k].stage.store(free_slot, std::memory_order_release);  // done
}

// Waits for the worker at slot k: spinning first, then sleeping.
std::uint32_t wait_done(int k) {
  std::atomic<std::uint32_t>& stage = ring->tags[k].stage;
  for (int i = 0; i < spins; ++i) {
    const std::uint32_t now = stage.load(std::memory_order_acquire);
    if (now != working) return now;
    pause();
  }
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

const AheadFile* AheadHold::operator->() const { return &ring->slots[slot_].file; }

void AheadHold::reset() {
  if (slot_ >= 0) ring->tags[slot_].stage.store(free_slot, std::memory_order_release);
  slot_ = -1;
}

bool files_ahead_enabled = true;

bool ahead_available() { return files_ahead_enabled && host_files_are_posix() && make_workers(); }

void ahead_settle() {
  if (ring == nullptr) return;
  for (const Tag& t : ring->tags)
    while (t.stage.load() == queued || t.stage.load() == working) pause();
}

std::uint64_t ahead_new_stream() { return ++last_stream; }

bool ahead_request(std::uint64_t stream, std::string_view path, bool follow) {
  if (ring == nullptr || ahead_workers == 0) return false;
  // A free slot, looked for from behind the last one used.
  int k = -1;
  for (std::size_t i = 0; i < ring_size && k < 0; ++i) {
    const std::size_t at = (ring->made + i) % ring_size;
    if (ring->tags[at].stage.load(std::memory_order_acquire) == free_slot) k = static_cast<int>(at);
  }
  if (k < 0) return false;
  Slot& s = ring->slots[k];
  s.path.assign(path);
  s.follow = follow;
  Tag& t = ring->tags[k];
  t.stream.store(static_cast<std::uint32_t>(stream), std::memory_order_relaxed);
  t.number.store(ring->made++, std::memory_order_relaxed);
  Stream* owed = find_stream(stream);
  if (owed == nullptr) {
    ring->streams.push_back(Stream{stream, {}});
    owed = &ring->streams.back();
  }
  owed->slots.push_back(k);
  t.stage.store(queued, std::memory_order_release);
  ring->queued_count.fetch_add(1);
  return true;
}

void ahead_wake() {
  if (ring == nullptr || ring->idle.load() == 0) return;
  std::lock_guard<std::mutex> hold(ring->lock);
  ring->work.notify_all();
}

std::size_t ahead_outstanding(std::uint64_t stream) {
  if (ring == nullptr) return 0;
  const Stream* owed = find_stream(stream);
  return owed == nullptr ? 0 : owed->slots.size();
}

AheadHold ahead_take(std::uint64_t stream, std::string_view path) {
  if (ring == nullptr) return AheadHold();
  Stream* owed = find_stream(stream);
  if (owed == nullptr) return AheadHold();
  // The stream's earliest request for path; those made before it were
  // passed over (the walk did not look at them).
  auto at = std::find_if(owed->slots.begin(), owed->slots.end(),
                         [&](int k) { return ring->slots[k].path == path; });
  if (at == owed->slots.end()) return AheadHold();
  std::for_each(owed->slots.begin(), at, drop);
  const int k = *at;
  owed->slots.erase(owed->slots.begin(), at + 1);
  if (withdraw(k)) return AheadHold();  // the workers are busy further on: quicker done here
  std::uint32_t stage = ring->tags[k].stage.load(std::memory_order_acquire);
  if (stage == working) stage = wait_done(k);
  if (stage != done || !ring->slots[k].ok) {
    ring->tags[k].stage.store(free_slot, std::memory_order_release);
    return AheadHold();
  }
  ring->tags[k].stage.store(held, std::memory_order_relaxed);
  return AheadHold(k);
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
}

}  // namespace litseek
