// The program with read-ahead workers gives the bytes, the statuses and the
// positions of the program without them (LITSEEK_THREADS=1).
#include <random>
#include <string>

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

}  // namespace
}  // namespace litseek::test
