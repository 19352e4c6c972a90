// The program with read-ahead workers gives the bytes, the statuses and the
// positions of the program without them (LITSEEK_THREADS=1): on one large
// file, and on walks whose files the workers read ahead.
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace litseek::test {
namespace {

TEST(ThreadsLong, WorkersChangeNothingAProgramRunShows) {
  std::mt19937 rng(1515);
  std::string text;
  while (text.size() < (24u << 20)) {
    std::size_t n = rng() % 120;
    if (rng() % 997 == 0) n = 1000 + rng() % 1100;
    for (std::size_t i = 0; i < n; ++i) text += "the fox and hound\x1a"[rng() % 18];
    text += "\r\n";
  }
  TempDir dir;
  const std::string file = dir.write("big.txt", text);
  RunOptions one;
  one.env = {"LITSEEK_THREADS=1"};
  RunOptions many;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-lo", "fox", file}, {"-c", "hound", file}, {"-vc", "fox", file},
        {"-n", "and", file, file}, {"-w", "the", file}, {"-i", "FOX", file}}) {
    RunResult a = run_litseek(args, one);
    RunResult b = run_litseek(args, many);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.err, a.err);
    EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size()
                                << " bytes";
  }
  // A names-only stop on a shared standard input leaves the same position
  // for the next command.
  RunOptions shared_one = one, shared_many = many;
  shared_one.stdin_from_file = shared_many.stdin_from_file = true;
  shared_one.stdin_data = shared_many.stdin_data = text;
  RunResult a = run_program("/bin/sh", {"-c", "\"$0\" -n hound; wc -c", litseek_binary()}, shared_one);
  RunResult b = run_program("/bin/sh", {"-c", "\"$0\" -n hound; wc -c", litseek_binary()}, shared_many);
  EXPECT_EQ(b.out, a.out);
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
  RunOptions one = inside(dir.root(), 120), many = one;
  one.env = {"LITSEEK_THREADS=1"};
  std::vector<std::vector<std::string>> runs = {
      {"-r", "fox", "t"}, {"-rn", "hound", "t"}, {"-rc", "x", "t"}, {"-rlo", "fox", "t"},
      {"-rvc", "fox", "t"}, {"-riw", "HOUND", "t"}, {"-r^", "fox", "t"}, named};
  for (bool high_handles : {false, true}) {
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args[0] + (high_handles ? " with descriptors 3 to 24 taken" : ""));
      one.fill_descriptors_to = many.fill_descriptors_to = high_handles ? 24 : 0;
      RunResult a = run_litseek(args, one);
      RunResult b = run_litseek(args, many);
      EXPECT_EQ(b.status, a.status);
      EXPECT_EQ(b.err, a.err);
      EXPECT_TRUE(b.out == a.out) << "outputs differ: " << a.out.size() << " and " << b.out.size()
                                  << " bytes";
    }
  }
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

}  // namespace
}  // namespace litseek::test
