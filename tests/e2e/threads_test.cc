// The program with workers gives the bytes, the statuses and the positions
// of the program without them (LITSEEK_THREADS=1): on one large file, and on
// walks whose files the workers read ahead. The runs with workers ask for
// four of them whatever the machine has, and each checks, from the counts
// the run leaves in LITSEEK_WORKER_COUNTS, that they did the work it
// compares.
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

// The runs compared: without workers, and with four, whose counts are left
// in the file counts.
struct Runs {
  RunOptions one, many;
};
Runs with_and_without_workers(const std::string& counts) {
  Runs r;
  r.one.env = {"LITSEEK_THREADS=1"};
  r.many.env = {"LITSEEK_THREADS=5", "LITSEEK_WORKER_COUNTS=" + counts};
  return r;
}

TEST(ThreadsLong, WorkersChangeNothingAProgramRunShows) {
  std::mt19937 rng(1515);
  std::string text;
  while (text.size() < (24u << 20)) {
    std::size_t n = rng() % 120;
    if (rng() % 20000 == 0) n = 1000 + rng() % 1100;
    for (std::size_t i = 0; i < n; ++i) text += "the fox and hound"[rng() % 17];
    // Now and then a Ctrl-Z inside a line (a line of nothing else would end
    // the data): the blocks around it are left to the program's search.
    if (rng() % 100000 == 0) text += "x\x1ay";
    text += "\r\n";
  }
  TempDir dir;
  const std::string file = dir.write("big.txt", text);
  const std::string counts = dir.path("counts");
  const auto [one, many] = with_and_without_workers(counts);
  struct Run {
    std::vector<std::string> args;
    bool tallied;  // the workers search the blocks they read
  };
  const Run runs[] = {{{"-lo", "fox", file}, true}, {{"-c", "hound", file}, true},
                      {{"-vc", "fox", file}, true}, {{"-w", "the", file}, true},
                      {{"-i", "FOX", file}, true},  {{"-l", "", file}, false}};
  // One worker: the program reads blocks too, and searches those itself;
  // both map the blocks they read.
  RunOptions shared = many;
  shared.env[0] = "LITSEEK_THREADS=2";
  for (const Run& run : runs) {
    RunResult a = run_litseek(run.args, one);
    RunResult b = run_litseek(run.args, many);
    SCOPED_TRACE(run.args[0] + " " + run.args[1]);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.err, a.err);
    EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size()
                                << " bytes";
    auto did = read_worker_counts(counts);
    EXPECT_EQ(did["workers"], 4u);
    EXPECT_GE(did["blocks_read"], 20u) << "the workers read the file's blocks";
    if (run.tallied) {
      EXPECT_GE(did["blocks_tallied"], 10u) << "and searched them";
    }
    RunResult c = run_litseek(run.args, shared);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(c.err, a.err);
    EXPECT_TRUE(c.out == a.out) << "outputs differ with one worker";
    did = read_worker_counts(counts);
    EXPECT_EQ(did["workers"], 1u);
    EXPECT_GE(did["blocks_read"] + did["blocks_read_here"], 20u);
    EXPECT_GE(did["blocks_mapped"], 15u);
  }
  // Names only, on a file whose first lines match: the program reads its
  // first stretch itself, and the workers never start on it.
  RunResult names_one = run_litseek({"-n", "and", file, file}, one);
  RunResult names_many = run_litseek({"-n", "and", file, file}, many);
  EXPECT_EQ(names_many.out, names_one.out);
  EXPECT_EQ(read_worker_counts(counts)["blocks_read"], 0u);
  // A names-only stop on a shared standard input leaves the same position
  // for the next command.
  RunOptions shared_one = one, shared_many = many;
  shared_one.stdin_from_file = shared_many.stdin_from_file = true;
  shared_one.stdin_data = shared_many.stdin_data = text;
  RunResult a = run_program("/bin/sh", {"-c", "\"$0\" -n hound; wc -c", litseek_binary()}, shared_one);
  RunResult b = run_program("/bin/sh", {"-c", "\"$0\" -n hound; wc -c", litseek_binary()}, shared_many);
  EXPECT_EQ(b.out, a.out);
}

// A file of long stretches without a CR LF (LF text, lines of 200 KiB,
// binary bytes with Ctrl-Z bytes among them), where the workers tally each
// block from the grid the block before hands on: the same bytes as the
// program alone, and the blocks tallied.
TEST(ThreadsLong, BlocksWithoutCrLfTalliedAsTheProgramSearchesThem) {
  std::mt19937 rng(1024);
  std::string text;
  while (text.size() < (24u << 20)) {
    const std::size_t kind = text.size() / (3u << 20) % 3;
    if (kind == 0) {
      for (std::size_t n = rng() % 90; n > 0; --n) text += "the fox and hound"[rng() % 17];
      text += '\n';
    } else if (kind == 1) {
      for (std::size_t n = 200 * 1024; n > 0; --n) text += "the fox and hound"[rng() % 17];
      text += "\r\n";
    } else {
      // Binary bytes without CR and Ctrl-Z (a Ctrl-Z CR LF at a cut would
      // end the data), then a Ctrl-Z now and then, alone.
      for (std::size_t n = 4096; n > 0; --n) {
        const char c = static_cast<char>(rng() % 256);
        text += c == '\r' || c == '\x1a' ? 'x' : c;
      }
      text += rng() % 2 ? "\x1a fox" : "hound\x1a";
    }
  }
  TempDir dir;
  text += "unicorn\r\n";  // for names only: a match at the end alone
  const std::string file = dir.write("pieces.bin", text);
  const std::string counts = dir.path("counts");
  const auto [one, many] = with_and_without_workers(counts);
  // And with one worker, which maps the blocks it tallies.
  RunOptions shared = many;
  shared.env[0] = "LITSEEK_THREADS=2";
  for (const char* options : {"-c", "-lc", "-vc", "-wc", "-lo", "-i", "-n"}) {
    const char* word = options[1] == 'i' ? "FOX" : options[1] == 'n' ? "unicorn" : "fox";
    const std::vector<std::string> args = {options, word, file};
    RunResult a = run_litseek(args, one);
    RunResult b = run_litseek(args, many);
    SCOPED_TRACE(options);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, a.status);
    EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size()
                                << " bytes";
    auto did = read_worker_counts(counts);
    EXPECT_GE(did["blocks_tallied"], 18u) << "the workers searched the blocks";
    RunResult c = run_litseek(args, shared);
    EXPECT_EQ(c.status, a.status);
    EXPECT_TRUE(c.out == a.out) << "outputs differ with one worker";
    EXPECT_GE(read_worker_counts(counts)["blocks_mapped"], 15u);
  }
}

// A tree of every kind of entry a walk meets, and files of every size the
// workers treat apart (empty, the largest they read whole and one byte
// more), walked and named with every option set, with the handle numbers
// near the top of the DOS range and with standard output a file inside the
// tree: the runs with workers give what the runs without them give.
TEST(ThreadsWalk, FilesReadAheadChangeNothingAWalkShows) {
  TempDir dir;
  std::mt19937 rng(77);
  auto text = [&](std::size_t bytes) {
    std::string t;
    while (t.size() < bytes) {
      static const char* const words[] = {"fox", "hound", "x", "the", "Fox", "\x1a", " ", "  "};
      std::size_t n = rng() % 12;
      if (rng() % 50 == 0) n = 330 + rng() % 4;  // lines of about 1024 bytes
      for (std::size_t i = 0; i < n; ++i) t += words[rng() % std::size(words)];
      t += rng() % 7 == 0 ? "\n" : "\r\n";
    }
    t.resize(bytes);
    return t;
  };
  const std::size_t sizes[] = {0, 1, 2, 100, 4095, 4096, 32767, 32768, 32769, 40000, 70000};
  std::vector<std::string> names;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string name = "t/d" + std::to_string(d) + (d % 2 ? "/sub/" : "/") + "f" + std::to_string(f);
      dir.write(name, text(sizes[(d * 30 + f) % std::size(sizes)]));
      names.push_back(name);
    }
  }
  // Directories beside files, several levels down: the listings asked for
  // two levels ahead, and the files of each.
  for (int f = 0; f < 40; ++f) {
    const std::string level = f % 4 == 0 ? "t/d6/" : f % 4 == 1 ? "t/d6/m/" : f % 4 == 2 ? "t/d6/m/n/" : "t/d6/m/n/o/";
    dir.write(level + (f % 3 ? "a" : "z") + std::to_string(f), text(sizes[f % std::size(sizes)]));
  }
  dir.write("t/d6/m/n/o/p/q/deep", "fox\r\n");
  dir.write("t/d0/with blank ", "fox\r\n");
  make_link("f1", dir.path("t/d0/link-file"));
  make_link("../d1", dir.path("t/d0/link-dir"));
  make_link("nowhere", dir.path("t/d0/dangling"));
  make_fifo(dir.path("t/d2/fifo"));
  ::chmod(dir.path("t/d3/f4").c_str(), 0);

  std::vector<std::string> named = {"x"};
  for (std::size_t i = 0; i < names.size(); i += 3) named.push_back(names[i]);
  named.insert(named.end(), {"missing", "t/d1", "t/d0/f1", "t/d0/f1", "t/d4/f*", "t/d0/link-file",
                             "t/d0/dangling", "."});
  RunOptions one = inside(dir.root(), 120), many = one, two = one;
  one.env = {"LITSEEK_THREADS=1"};
  const std::string counts = dir.path("counts");
  many.env = {"LITSEEK_THREADS=5", "LITSEEK_WORKER_COUNTS=" + counts};
  // One worker: it takes each listing's files from the far end, the
  // program the near ones.
  two.env = {"LITSEEK_THREADS=2", "LITSEEK_WORKER_COUNTS=" + counts};
  std::vector<std::vector<std::string>> runs = {
      {"-r", "fox", "t"}, {"-rn", "hound", "t"}, {"-rc", "x", "t"}, {"-rlo", "fox", "t"},
      {"-rvc", "fox", "t"}, {"-riw", "HOUND", "t"}, {"-r^", "fox", "t"}, named};
  std::uint64_t read_ahead = 0, read_by_one = 0, tallied = 0;
  for (bool high_handles : {false, true}) {
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0] + (high_handles ? " with descriptors 3 to 24 taken" : ""));
      one.fill_descriptors_to = many.fill_descriptors_to = two.fill_descriptors_to = high_handles ? 24 : 0;
      RunResult a = run_litseek(args, one);
      RunResult b = run_litseek(args, many);
      EXPECT_EQ(b.status, a.status);
      EXPECT_EQ(b.err, a.err);
      EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size()
                                  << " bytes";
      // The program takes over a file no worker has begun yet, so how many
      // the workers read depends on the machine's load: every run asks
      // for them, and the runs together find some read.
      auto did = read_worker_counts(counts);
      EXPECT_GE(did["files_asked"], 20u) << "the walk asks the workers for its files";
      read_ahead += did["files_read_ahead"];
      tallied += did["files_tallied"];
      RunResult c = run_litseek(args, two);
      EXPECT_EQ(c.status, a.status);
      EXPECT_EQ(c.err, a.err);
      EXPECT_TRUE(c.out == a.out) << "outputs differ with one worker";
      did = read_worker_counts(counts);
      EXPECT_EQ(did["workers"], 1u);
      EXPECT_GE(did["files_asked"], 20u) << "one worker is asked for files too";
      read_by_one += did["files_read_ahead"];
    }
  }
  EXPECT_GT(read_ahead, 0u) << "the workers read files ahead";
  EXPECT_GT(read_by_one, 0u) << "one worker reads files ahead";
  EXPECT_GT(tallied, 0u) << "and searched them where they read them";
  // One descriptor more, and the first file's handle is past the DOS range.
  one.fill_descriptors_to = many.fill_descriptors_to = 25;
  RunResult a = run_litseek({"-r", "fox", "t"}, one);
  RunResult b = run_litseek({"-r", "fox", "t"}, many);
  EXPECT_NE(a.status, 0);
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(b.err, a.err);
  // Standard output a file in the tree: it gives no lines to itself.
  one.fill_descriptors_to = many.fill_descriptors_to = 0;
  one.stdout_path = many.stdout_path = dir.path("t/d5/out");
  run_litseek({"-r", "fox", "t/d5"}, one);
  const std::string out_one = read_file(one.stdout_path);
  run_litseek({"-r", "fox", "t/d5"}, many);
  EXPECT_FALSE(out_one.empty());
  EXPECT_EQ(out_one.find("t/d5/out "), std::string::npos);
  EXPECT_TRUE(read_file(many.stdout_path) == out_one);
}

// A walk of many more files than there are request slots, in directories
// whose subdirectories lie between their files in name order, two levels
// down: each slot is asked for, taken or let go, and asked for again many
// times over while the directories above keep what they asked for. The
// runs with workers (four, and one) give what the run without them gives.
TEST(ThreadsWalk, RequestSlotsUsedOverAndOverChangeNothing) {
  TempDir dir;
  auto name = [](const char* prefix, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%03d", prefix, i);
    return std::string(text);
  };
  int files = 0;
  auto file = [&](const std::string& path) {
    ++files;
    std::string t;
    for (int line = 0; line < files % 9; ++line)
      t += (files + line) % 5 == 0 ? "a fox\r\n" : (files + line) % 3 == 0 ? "x marks\r\n" : "none\r\n";
    dir.write(path, t);
  };
  for (int a = 0; a < 4; ++a) {
    const std::string top = "t/" + name("a", a) + "/";
    // Files n000 to n058 (even), and directories n001 to n011 (odd).
    for (int n = 0; n < 60; n += 2) file(top + name("n", n));
    for (int n = 1; n < 12; n += 2) {
      const std::string sub = top + name("n", n) + "/";
      for (int f = 0; f < 20; ++f) file(sub + name("f", f));
      for (int f = 0; f < 10; ++f) file(sub + "g/" + name("f", f));
    }
  }
  RunOptions one = inside(dir.root(), 120), many = one, two = one;
  const std::string counts = dir.path("counts");
  one.env = {"LITSEEK_THREADS=1"};
  many.env = {"LITSEEK_THREADS=5", "LITSEEK_WORKER_COUNTS=" + counts};
  two.env = {"LITSEEK_THREADS=2", "LITSEEK_WORKER_COUNTS=" + counts};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-rn", "fox", "t"}, {"-rc", "x", "t"}, {"-rl", "fox", "t"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult a = run_litseek(args, one);
    EXPECT_EQ(a.status, 0);
    for (const RunOptions* o : {&many, &two}) {
      const RunResult b = run_litseek(args, *o);
      EXPECT_EQ(b.status, a.status);
      EXPECT_EQ(b.err, a.err);
      EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size() << " bytes";
      // Asked for many times more than the 256 slots hold.
      EXPECT_GT(read_worker_counts(counts)["files_asked"], 3u * 256u);
    }
  }
  EXPECT_EQ(files, 4 * (30 + 6 * 30));
}

// Standard output a file among those searched, with names only: the blocks
// written before it is searched are in it (its own 512-byte block that is
// not full yet is not), so it is listed when they hold the pattern, with and
// without workers, named by a wildcard, a walk or its own name.
TEST(ThreadsWalk, StandardOutputsOwnFileHoldsTheBlocksWrittenBeforeIt) {
  TempDir dir;
  for (int i = 0; i < 60; ++i) dir.write("d/fox" + std::to_string(10 + i) + ".txt", "a fox\r\n");
  std::string listed;
  for (int i = 0; i < 60; ++i) listed += "fox" + std::to_string(10 + i) + ".txt\r\n";
  std::string walked;
  for (int i = 0; i < 60; ++i) walked += "d/fox" + std::to_string(10 + i) + ".txt\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string out;
    std::string want;
  };
  const Case cases[] = {
      // 60 names of 11 bytes: one whole block is out before out.txt is read.
      {{"-n", "fox", "fox*.txt", "out.txt"}, "d", "d/out.txt", listed + "out.txt\r\n"},
      {{"-rn", "fox", "d"}, "", "d/zz-out.txt", walked + "d/zz-out.txt\r\n"},
      // A first name only: nothing whole is out, so out.txt holds no fox.
      {{"-n", "fox", "fox10.txt", "out.txt"}, "d", "d/out.txt", "fox10.txt\r\n"},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"LITSEEK_THREADS=1", "LITSEEK_THREADS=5"}) {
      SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + threads);
      RunOptions o = inside(c.cwd.empty() ? dir.root() : dir.path(c.cwd), 60);
      o.env = {threads};
      o.stdout_path = dir.path(c.out);
      write_file(o.stdout_path, "");
      const RunResult r = run_litseek(c.args, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(o.stdout_path), c.want);
      ::unlink(o.stdout_path.c_str());
    }
  }
}

}  // namespace
}  // namespace litseek::test
