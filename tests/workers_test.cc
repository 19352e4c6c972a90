// The pool of workers: how many a run plans (processors, the cgroup's CPU
// quota in each of its forms, LITSEEK_THREADS), and a run that gets fewer
// workers than it planned, or none, or no buffers for them, or workers that
// cannot reach its file, reads every byte as a run without workers does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/host.h"
#include "dos/workers.h"
#include "testutil.h"

namespace litseek {
namespace {

// ---- The plan, from a scripted host.

// Files the stand-ins serve by path; every other path does not exist.
std::map<std::string, std::string> served;
std::vector<std::string> env_strings;
std::vector<char*> env_pointers;
unsigned processors_told = 8;
constexpr int first_served_fd = 1000;
std::vector<std::string> open_files;  // by fd - first_served_fd
std::vector<std::size_t> read_at;

int served_open(const char* path) {
  auto it = served.find(path);
  if (it == served.end()) {
    errno = ENOENT;
    return -1;
  }
  open_files.push_back(it->second);
  read_at.push_back(0);
  return first_served_fd + static_cast<int>(open_files.size()) - 1;
}
ssize_t served_read(int fd, void* buf, std::size_t n) {
  const std::size_t i = static_cast<std::size_t>(fd - first_served_fd);
  const std::size_t take = std::min(n, open_files[i].size() - read_at[i]);
  std::memcpy(buf, open_files[i].data() + read_at[i], take);
  read_at[i] += take;
  return static_cast<ssize_t>(take);
}
int served_close(int) { return 0; }

class WorkersPlan : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    served.clear();
    open_files.clear();
    read_at.clear();
    use_environment({});
    processors_told = 8;
    host.processors = [] { return processors_told; };
    host.open_read = served_open;
    host.read = served_read;
    host.close = served_close;
  }
  static void use_environment(std::vector<std::string> entries) {
    env_strings = std::move(entries);
    env_pointers.clear();
    for (std::string& e : env_strings) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    host.environment = [] { return env_pointers.data(); };
  }
  static unsigned planned() {
    reset_workers();
    return workers_planned();
  }
};

TEST_F(WorkersPlan, ProcessorsAndLitseekThreads) {
  struct Case {
    unsigned processors;
    const char* threads;  // nullptr: not set
    unsigned planned;
  };
  const Case cases[] = {
      {1, nullptr, 0}, {2, nullptr, 1}, {8, nullptr, 7}, {10, nullptr, 9}, {15, nullptr, 9},
      // Wholly a number of at least 1, also above the processors (ten
      // threads in all at most); anything else is as if unset.
      {8, "1", 0}, {8, "3", 2}, {2, "5", 4}, {1, "8", 7}, {8, "12", 9},
      {4, "0", 3}, {4, "-3", 3}, {4, "abc", 3}, {4, "2x", 3}, {4, "", 3}, {4, " 2", 3}, {4, "+2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, LITSEEK_THREADS=" +
                 (c.threads ? c.threads : "(unset)"));
    processors_told = c.processors;
    use_environment(c.threads ? std::vector<std::string>{std::string("LITSEEK_THREADS=") + c.threads}
                              : std::vector<std::string>{});
    EXPECT_EQ(planned(), c.planned);
  }
}

TEST_F(WorkersPlan, TheCgroupQuotaInEachForm) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    unsigned planned;
  };
  const Case cases[] = {
      {"no cgroup file", {}, 7},
      {"v2, no quota", {{"/proc/self/cgroup", "0::/a/b\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 7},
      {"v2, one processor", {{"/proc/self/cgroup", "0::/a/b\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}}, 0},
      {"v2, 2.5 processors round up",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}}, 2},
      {"v2, a parent's quota",
       {{"/proc/self/cgroup", "0::/a/b/c\n"},
        {"/sys/fs/cgroup/a/b/c/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       1},
      {"v2, the root of a container", {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 2},
      // The numbers as a formatted scan reads them: after any white space,
      // and the first thing that is not one ends the scan.
      {"v2, white space before and between",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", " \t200000\n\n 100000"}}, 1},
      {"v2, a quota alone", {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000\n"}}, 7},
      {"v2, a period that is not a number",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 x100000\n"}}, 7},
      {"v2, junk after the period",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "300000 100000us\n"}}, 2},
      {"v2, junk right after the quota",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "300000us 100000\n"}}, 7},
      {"v2, an empty file", {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", ""}}, 7},
      {"v2, signs", {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "+300000 +100000\n"}}, 2},
      {"v2, a sign alone", {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "+ 100000\n"}}, 7},
      {"v1, a negative quota is none",
       {{"/proc/self/cgroup", "3:cpu:/x\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", " -100000\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       7},
      {"v1, cpu,cpuacct",
       {{"/proc/self/cgroup", "4:memory:/m\n3:cpu,cpuacct:/x\n0::/\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, cpu alone, no quota",
       {{"/proc/self/cgroup", "3:cpu:/x\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       7},
      {"v1, cpuacct alone is not the cpu controller",
       {{"/proc/self/cgroup", "3:cpuacct:/x\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    served = c.files;
    EXPECT_EQ(planned(), c.planned);
  }
  // LITSEEK_THREADS may still ask for more.
  served = cases[2].files;
  use_environment({"LITSEEK_THREADS=3"});
  EXPECT_EQ(planned(), 2u);
}

// ---- Runs that get fewer workers, or none.

class WorkersFail : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    std::mt19937 rng(5);
    content_.resize(ring_threshold + 3 * 1024 * 1024 + 77);
    for (char& c : content_) c = static_cast<char>('a' + rng() % 26);
    path_ = dir_.write("big", content_);
  }
  // The whole file through DOS reads of 64 KiB.
  std::string read_back() {
    const std::uint16_t h = dos_open(test::bs(path_), 0);
    EXPECT_EQ(io_status, 0);
    std::string out, chunk(65536, '\0');
    for (;;) {
      const std::size_t got = dos_read(h, chunk.data(), chunk.size());
      if (got == 0) break;
      out.append(chunk.data(), got);
    }
    EXPECT_EQ(io_status, 0);
    dos_close(h);
    return out;
  }
  test::TempDir dir_;
  std::string content_;
  std::string path_;
};

// ---- The program's share of the ring: where workers are few, it reads
// the blocks no worker has begun rather than wait.

std::thread::id program_thread;
ssize_t slow_for_workers(int fd, void* buffer, std::size_t n, off_t at) {
  if (std::this_thread::get_id() != program_thread)
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return posix_host_calls().pread(fd, buffer, n, at);
}

class WorkersShare : public WorkersFail {};

TEST_F(WorkersShare, TheProgramReadsBlocksItselfWhereWorkersAreFew) {
  program_thread = std::this_thread::get_id();
  host.pread = slow_for_workers;
  for (unsigned workers : {1u, 3u, 4u, 7u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    EXPECT_TRUE(read_back() == content_);
    EXPECT_GT(worker_counts.blocks_read.load(), 0u);
    EXPECT_EQ(worker_counts.blocks_read_here.load() > 0, workers <= 3);
  }
}

int starts_allowed;
int starts_made;
int start_after_some(void (*run)(void*), void* arg, std::size_t stack, std::uintptr_t* id) {
  if (starts_made++ >= starts_allowed) {
    errno = EAGAIN;
    return -1;
  }
  return posix_host_calls().start_thread(run, arg, stack, id);
}

TEST_F(WorkersFail, AThreadThatCannotStartMeansFewerOrNone) {
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(allowed) + " of 4 threads start");
    workers_force(4);
    starts_allowed = allowed;
    starts_made = 0;
    host.start_thread = start_after_some;
    EXPECT_EQ(workers_settled(), static_cast<unsigned>(allowed));
    EXPECT_TRUE(read_back() == content_);
    EXPECT_EQ(worker_counts.blocks_read.load() > 0, allowed > 0);
  }
}

TEST_F(WorkersFail, NoTableOfItsOwnMeansNoWorker) {
  workers_force(2);
  host.own_descriptor_table = [](int) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(workers_settled(), 0u);
  EXPECT_TRUE(read_back() == content_);
  EXPECT_FALSE(ahead_available());
}

// The pool is not waited for: the ring may be had before its workers find
// they cannot have a table of their own. The program, waiting on the ring,
// reads on by itself once none is left.
TEST_F(WorkersFail, WorkersThatEndAfterTheRingIsHadLeaveItToTheProgram) {
  workers_force(2);
  host.own_descriptor_table = [](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    errno = EPERM;
    return -1;
  };
  EXPECT_TRUE(read_back() == content_);
  EXPECT_EQ(workers_settled(), 0u);
  EXPECT_EQ(worker_counts.blocks_read.load(), 0u);
}

TEST_F(WorkersFail, NoMemoryForTheBuffersMeansTheProgramReadsAlone) {
  workers_force(2);
  host.allocate = [](std::size_t, std::size_t) -> void* { return nullptr; };
  EXPECT_TRUE(read_back() == content_);
  EXPECT_EQ(worker_counts.blocks_read.load(), 0u);
  EXPECT_FALSE(ahead_available());
}

TEST_F(WorkersFail, WorkersThatCannotReachTheFileLeaveItToTheProgram) {
  workers_force(2);
  host.import_descriptor = [](int) {
    errno = EPERM;
    return -1;
  };
  EXPECT_TRUE(read_back() == content_);
}

TEST_F(WorkersFail, AskingHowManyStartsNone) {
  workers_force(3);
  int started = 0;
  static int* counter;
  counter = &started;
  host.start_thread = [](void (*run)(void*), void* arg, std::size_t stack, std::uintptr_t* id) {
    ++*counter;
    return posix_host_calls().start_thread(run, arg, stack, id);
  };
  EXPECT_EQ(workers_planned(), 3u);
  EXPECT_FALSE(workers_may_spin() && started != 0);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(workers_settled(), 3u);
  EXPECT_EQ(started, 3);
}

}  // namespace
}  // namespace litseek
