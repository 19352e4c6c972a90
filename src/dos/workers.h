#pragma once
#include <atomic>
#include <cstdint>

// The worker threads beneath the DOS machine (workers.cc): one pool serving
// both kinds of work the gate hands out, the blocks of a large file
// (block_ring.cc) and the next files of a walk (files_ahead.cc). Nothing above
// src/dos/ includes this.

namespace litseek {

// What one worker holds while it works.
struct alignas(64) Worker {
  unsigned index = 0;
  // The file of the ring's stretch, in this worker's own descriptor table
  // (-1: none), and the stretch it belongs to.
  int file = -1;
  std::uint64_t file_stretch = 0;
  bool ring_first = false;  // which kind of work it looks at first next
  bool takes_files = false;  // it serves files ahead as well as the ring
};

// Each kind's part, called by a worker that has nothing in hand: takes one
// job and does it (true), or finds none (false). ring_idle lets go of what
// the worker holds for the ring (its descriptor) before it sleeps.
bool ring_work(Worker& w);   // block_ring.cc
void ring_idle(Worker& w);   // block_ring.cc
// A worker has ended at its start: a program waiting on the ring looks
// again whether any worker is left to read for it.
void ring_worker_lost();     // block_ring.cc
bool ahead_work(Worker& w);  // files_ahead.cc
// Whether a request for a file ahead waits to be taken (a hint, for a
// spinning worker: cheap, and may be stale).
bool ahead_queued();         // files_ahead.cc

// The workers a run may have besides the program's thread: from the
// processors it may use (affinity and the cgroup's CPU quota),
// LITSEEK_THREADS, or what a test forced; nine at most. Decided once per
// run; starts nothing.
unsigned workers_planned();
// Starts them on the first call, without waiting for them: how many the
// host started, less those that have ended since for want of a descriptor
// table of their own (fewer than planned, or none, where a thread or its
// stack cannot be had).
unsigned workers_running();
// Starts one worker where none was started yet: how many run. Files ahead
// begin with one, and have the rest started once a walk has asked for
// enough files to need them (workers_running): a walk of a few files, or
// of large files that no worker reads, then costs the start of one thread,
// not nine (a walk of four files took 1.6 ms with seven, 1.1 ms without
// workers).
unsigned workers_first();
// How many run, without starting any.
unsigned workers_alive();
// Waits until every worker started has its table or has ended: how many
// run (tests).
unsigned workers_settled();
// Whether a test forced the count (the host's stand-ins are then taken as
// safe to call from the workers).
bool workers_forced();
// Whether each worker has a processor of its own, so that a short spin
// before sleeping costs nobody else's time.
bool workers_may_spin();
// A wait (of a worker for work, of the program for a worker's result)
// spins this many times (about 60 us here) before it sleeps, where
// workers_may_spin: work comes in bursts a few microseconds apart (a small
// file is read ahead in a few, a block in about a millisecond), and a sleep
// and a wake cost more than that. The tree of bench/run.sh, 15 processors:
// 0.139 s without a spin, 0.135 s with 200, 0.113 s with 2000 and 0.114 s
// with 8000 (CPU time 0.35, 0.41, 0.55 and 0.55 s).
inline constexpr int spins_before_sleep = 2000;
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// New work of a kind has been published, for up to n workers: wakes that
// many of the sleeping workers that serve it (every_worker: all of them).
enum class WorkKind : std::uint8_t { ring, files };
inline constexpr unsigned every_worker = ~0u;
void workers_wake(WorkKind kind, unsigned n);

// A test's count: n workers whatever the machine has (0: the machine's
// own again). Stops the workers running now.
void workers_force(unsigned n);
// Stops and joins every worker and forgets every decision and buffer of
// the pool and of both kinds of work (a new run; tests).
void reset_workers();

// What the workers have done in this run, for the tests and, through
// LITSEEK_WORKER_COUNTS, for the tests of the built program.
// Each count on a cache line of its own: the program's thread and the
// workers count at once.
struct WorkerCounts {
  alignas(64) std::atomic<std::uint64_t> blocks_read{0};
  alignas(64) std::atomic<std::uint64_t> blocks_tallied{0};
  // blocks of the ring the program read itself rather than wait
  alignas(64) std::atomic<std::uint64_t> blocks_read_here{0};
  // blocks of the ring mapped where they lie (by a worker or the program)
  alignas(64) std::atomic<std::uint64_t> blocks_mapped{0};
  alignas(64) std::atomic<std::uint64_t> files_asked{0};  // requests for files ahead
  alignas(64) std::atomic<std::uint64_t> files_read_ahead{0};
  alignas(64) std::atomic<std::uint64_t> files_tallied{0};  // of them, tallied where read
  alignas(64) std::atomic<std::uint64_t> requests_abandoned{0};
  // the workers' memory given back for an allocation of the program's
  // (ahead_give_back, ring_give_back)
  alignas(64) std::atomic<std::uint64_t> memory_given_back{0};
};
extern WorkerCounts worker_counts;
// A count the workers make; one only the program's thread makes
// (files_asked, requests_abandoned, memory_given_back) needs no locked add.
inline void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
inline void count_here(std::atomic<std::uint64_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// Writes the counts to the file LITSEEK_WORKER_COUNTS names, if it is set
// (at the end of the run).
void report_worker_counts();

// The two kinds' own resets, made by reset_workers once no worker runs.
void reset_ring();
void reset_files_ahead();

}  // namespace litseek
