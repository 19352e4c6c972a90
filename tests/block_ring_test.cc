// Read-ahead by worker threads: a large file reads back byte for byte
// through the gate, with reads, views, seeks and a close at any point; a
// file cut or grown since its open reads as ordinary reads would have read
// it; a failed read of the workers is the read's failure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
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

class BlockRing : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    workers_force(3);  // whatever the machine has
    std::mt19937 rng(99);
    content_.resize(ring_threshold + 12345);
    for (char& c : content_) c = static_cast<char>('a' + rng() % 26);
    path_ = dir_.write("big", content_);
  }
  std::uint16_t open_big() {
    std::uint16_t h = dos_open(test::bs(path_), 0);
    EXPECT_EQ(io_status, 0);
    return h;
  }
  void failed_read_fails_the_read(bool only_workers);
  void views_seeks_and_an_early_close_keep_positions_exact();
  void grids_of_the_blocks(const std::string& text, const std::string& path,
                           const std::vector<bool>& starts,
                           const std::vector<std::size_t>& line_of, unsigned workers);
  test::TempDir dir_;
  std::string content_;
  std::string path_;
};

// Three workers read their blocks into the ring; one maps them, as the
// program does the blocks it takes itself.
TEST_F(BlockRing, LargeFileReadsBackExactly) {
  for (unsigned workers : {3u, 1u}) {
    workers_force(workers);
    for (std::size_t n : {std::size_t{512}, std::size_t{100000}, std::size_t{3 << 20}}) {
      std::uint16_t h = open_big();
      EXPECT_EQ(test::read_to_end(h, n), content_) << "reads of " << n << ", " << workers << " workers";
      EXPECT_EQ(dos_seek(h, 0, 1), content_.size());
      dos_close(h);
    }
    if (workers == 1) {
      EXPECT_GT(worker_counts.blocks_mapped.load(), 0u);
    }
  }
}

// Given back (the program found no room of its own), the ring's blocks go
// only where no stretch is on, and the ring is not made again: the file
// open on it, and every large file after, reads back exactly, the later
// ones from the program's own reads.
TEST_F(BlockRing, GivenBackOnlyWhereNoStretchIsOn) {
  std::uint16_t h = open_big();
  std::string front(3 << 20, '\0');
  ASSERT_EQ(dos_read(h, front.data(), front.size()), front.size());
  ASSERT_GT(worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load(), 0u);
  EXPECT_FALSE(ring_give_back()) << "a stretch is on";
  EXPECT_EQ(front + test::read_to_end(h, 100000), content_);
  dos_close(h);
  EXPECT_TRUE(ring_give_back());
  EXPECT_FALSE(ring_give_back()) << "given back already";
  EXPECT_EQ(worker_counts.memory_given_back.load(), 1u);
  const std::uint64_t blocks = worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load();
  h = open_big();
  EXPECT_EQ(test::read_to_end(h, 100000), content_);
  dos_close(h);
  EXPECT_EQ(worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load(), blocks);
}

TEST_F(BlockRing, ViewsSeeksAndAnEarlyCloseKeepPositionsExact) {
  for (unsigned workers : {3u, 1u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    views_seeks_and_an_early_close_keep_positions_exact();
  }
}

void BlockRing::views_seeks_and_an_early_close_keep_positions_exact() {
  std::uint16_t h = open_big();
  const unsigned char* data = nullptr;
  std::uint64_t at = 0;
  // Views and consumes over a few blocks, then a seek back and one ahead.
  for (int i = 0; i < 5; ++i) {
    std::size_t n = dos_read_view(h, &data);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(n, 64)),
              content_.substr(at, std::min<std::size_t>(n, 64)));
    dos_consume(h, n);
    at += n;
    EXPECT_EQ(dos_seek(h, 0, 1), at);
  }
  EXPECT_EQ(dos_seek(h, 1000, 0), 1000u);
  EXPECT_EQ(test::read_to_end(h, 4096), content_.substr(1000));
  EXPECT_EQ(dos_seek(h, -7, 2), content_.size() - 7);
  EXPECT_EQ(test::read_to_end(h, 512), content_.substr(content_.size() - 7));
  dos_close(h);
  // Closed in the middle of a read-ahead: the next file gets the ring.
  h = open_big();
  char buf[512];
  ASSERT_EQ(dos_read(h, buf, sizeof buf), sizeof buf);
  dos_close(h);
  h = open_big();
  EXPECT_EQ(test::read_to_end(h, 65536), content_);
  dos_close(h);
}

TEST_F(BlockRing, FileCutSinceItsOpenEndsWhereItWasCut) {
  for (unsigned workers : {3u, 1u}) {
    workers_force(workers);
    path_ = dir_.write("big", content_);
    std::uint16_t h = open_big();
    ASSERT_EQ(::truncate(path_.c_str(), 5 * 1024 * 1024 + 5), 0);
    EXPECT_EQ(test::read_to_end(h, 65536), content_.substr(0, 5 * 1024 * 1024 + 5))
        << workers << " workers";
    dos_close(h);
  }
}

// With one worker, the program and the worker map the blocks they read;
// the stand-in cuts the file a few pages into the first such mapping,
// right after it is made, on whichever thread made it.
std::string cut_path;
std::atomic<off_t> cut_from{-1};  // the first mapping's offset, once cut
const unsigned char* map_then_cut(int fd, off_t offset, std::size_t length, unsigned char fill) {
  const unsigned char* p = posix_host_calls().map_read(fd, offset, length, fill);
  off_t none = -1;
  if (p != nullptr && cut_from.compare_exchange_strong(none, offset) &&
      ::truncate(cut_path.c_str(), offset + 5 * 4096) != 0)
    ADD_FAILURE();
  return p;
}

TEST_F(BlockRing, FileCutUnderAMappedBlockEndsInCtrlZBytesThere) {
  // One worker: it and the program map the blocks they read.
  workers_force(1);
  std::string content(ring_threshold + (24u << 20), 'x');
  for (std::size_t i = 1000; i < content.size(); i += 1000) content[i] = '\n';
  const std::string path = dir_.write("cut", content);
  cut_path = path;
  cut_from = -1;
  host.map_read = map_then_cut;
  const std::uint16_t h = dos_open(test::bs(path), 0);
  ASSERT_EQ(io_status, 0);
  const std::string got = test::read_to_end(h, 65536);
  dos_close(h);
  workers_force(0);  // before the host's table is set back: the worker maps too
  host.map_read = posix_host_calls().map_read;
  ASSERT_GE(cut_from, 0) << "no block was mapped";
  // Every byte before the cut as it was; after it, Ctrl-Z bytes where the
  // program's mapping lost its pages, or the bytes a worker read before the
  // cut, and never a byte the file did not hold there.
  const std::size_t cut = static_cast<std::size_t>(cut_from) + 5 * 4096;
  ASSERT_GE(got.size(), cut);
  EXPECT_EQ(got.substr(0, cut), content.substr(0, cut));
  ASSERT_LE(got.size(), content.size());
  std::size_t strays = 0;
  for (std::size_t i = cut; i < got.size(); ++i)
    if (got[i] != '\x1a' && got[i] != content[i]) ++strays;
  EXPECT_EQ(strays, 0u);
}

TEST_F(BlockRing, FileGrownSinceItsOpenReadsOnAsOrdinaryReadsWould) {
  std::uint16_t h = open_big();
  const std::string more(200000, 'z');
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(fd);
  EXPECT_EQ(test::read_to_end(h, 65536), content_ + more);
  dos_close(h);
}

TEST_F(BlockRing, FailedReadOfTheWorkersFailsTheRead) {
  host.pread = [](int, void*, std::size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // Four workers read every block; with three, the program may read one
  // itself: either read's failure is the read's.
  for (unsigned workers : {4u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    failed_read_fails_the_read(workers == 4);
  }
}

void BlockRing::failed_read_fails_the_read(bool only_workers) {
  std::uint16_t h = open_big();
  // The program reads the first stretch itself; the workers take over
  // after it.
  std::string first(ring_after, '\0');
  ASSERT_EQ(dos_read(h, first.data(), first.size()), first.size());
  EXPECT_EQ(first, content_.substr(0, ring_after));
  char buf[512];
  EXPECT_EQ(dos_read(h, buf, sizeof buf), 0u);
  EXPECT_EQ(io_status, dos_error::read_fault);
  EXPECT_GE(worker_counts.blocks_read.load() + worker_counts.blocks_read_here.load(), 1u);
  if (only_workers) {
    EXPECT_EQ(worker_counts.blocks_read_here.load(), 0u);
  }
  // The window is not left on the ring's block: a seek back over what was
  // read reads the file again (with the program's own reads: the stand-in
  // stays, for workers that may still be at blocks after the failed one).
  EXPECT_EQ(dos_seek(h, 100, 0), 100u);
  std::string again(1000, '\0');
  ASSERT_EQ(dos_read(h, again.data(), again.size()), again.size());
  EXPECT_EQ(again, content_.substr(100, 1000));
  dos_close(h);
}

// The grid each block is tallied with: where the pieces of the line at its
// first byte are cut. The program views the file from piece starts only (as
// the whole-buffer search does), which fixes the first block's grid, and the
// workers pass it on from block to block: through stretches of LF text that
// hold no CR LF, long lines, and a CR LF across a block's edge. Every grid
// handed to the tally, where known, is a piece start of the right line.
struct GridSeen {
  std::uint64_t at;  // the block's offset
  BlockGrid grid;
};
std::mutex grids_lock;
std::vector<GridSeen> grids_seen;
const std::string* grid_content = nullptr;

void record_grid(const void*, const unsigned char* data, std::size_t n, std::size_t,
                 const BlockGrid& grid, BlockTally* out, TalliedLine*) {
  *out = BlockTally{};
  const std::string first(reinterpret_cast<const char*>(data), std::min<std::size_t>(n, 64));
  std::lock_guard<std::mutex> hold(grids_lock);
  grids_seen.push_back({grid_content->find(first), grid});
}

TEST_F(BlockRing, EachBlockIsGivenTheGridOfItsFirstLine) {
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < ring_threshold + 3 * 1024 * 1024) {
    const std::size_t kind = text.size() / (1536 * 1024) % 3;  // LF text, CR LF lines, long lines
    const std::size_t n = kind == 2 ? 3000 + rng() % 3000 : rng() % 80;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + rng() % 26);
    text += kind == 0 ? "\n" : rng() % 50 == 0 ? "\r" : "\r\n";
  }
  // A CR LF across the edge of every block after the 4th from 1 MiB on.
  for (std::size_t edge = 5 * 1024 * 1024; edge < text.size(); edge += 1024 * 1024)
    text.replace(edge - 1, 2, "\r\n");
  const std::string path = dir_.write("lines", text);
  // Piece starts of the text, and the line start before each byte.
  std::vector<bool> starts(text.size() + 1, false);
  std::vector<std::size_t> line_of(text.size() + 1, 0);
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find("\r\n", line), text.size());
    for (std::size_t at = line; at == line || at < end; at += 1024) starts[at] = true;
    for (std::size_t at = line; at < std::min(end + 2, text.size() + 1); ++at) line_of[at] = line;
    line = end + 2;
  }
  starts[text.size()] = true;
  // Four workers read every block; one reads about half, the program the
  // rest.
  for (unsigned workers : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    workers_force(workers);
    grids_of_the_blocks(text, path, starts, line_of, workers);
  }
}

void BlockRing::grids_of_the_blocks(const std::string& text, const std::string& path,
                                    const std::vector<bool>& starts,
                                    const std::vector<std::size_t>& line_of, unsigned workers) {
  grid_content = &text;
  grids_seen.clear();
  dos_tally_blocks(record_grid, nullptr);
  std::uint16_t h = dos_open(test::bs(path), 0);
  ASSERT_EQ(io_status, 0);
  std::uint64_t at = 0;
  for (;;) {
    const unsigned char* data = nullptr;
    const std::size_t n = dos_read_view(h, &data);
    if (n == 0) break;
    std::size_t to = n;
    while (to > 0 && !starts[at + to]) --to;
    if (to > 0) {
      dos_consume(h, to);
      at += to;
    } else {
      // No piece start in the view: read on to the next.
      std::size_t next = at + n;
      while (!starts[next]) ++next;
      std::string bytes(next - at, '\0');
      ASSERT_EQ(dos_read(h, bytes.data(), bytes.size()), bytes.size());
      at = next;
    }
  }
  dos_close(h);
  dos_tally_blocks(nullptr, nullptr);
  // A block with a CR LF near its start takes its grid only where it is
  // there already; the others wait for it (a bounded while, so at least
  // most of them have it however busy the processors).
  std::size_t waited = 0, known_after_wait = 0;
  for (const GridSeen& g : grids_seen) {
    ASSERT_LT(g.at, text.size());
    SCOPED_TRACE(g.at);
    const bool waits = text.substr(g.at, 512).find("\r\n") == std::string::npos;
    waited += waits;
    if (!g.grid.known) continue;
    known_after_wait += waits;
    // A guess is checked where it is taken: by the search, which takes a
    // tally only where it stands at its first piece start.
    if (g.grid.guessed) continue;
    EXPECT_EQ(g.grid.after_cr, text[g.at - 1] == '\r');
    // A piece start of the line that holds the block's first byte (or of
    // the line after a CR LF across the edge, which begins at its second).
    const bool spans = text.compare(g.at - 1, 2, "\r\n") == 0;
    const std::uint64_t origin = g.at + g.grid.origin;
    EXPECT_TRUE(starts[origin]);
    EXPECT_EQ(line_of[origin], spans ? line_of[g.at - 2] : line_of[g.at]);
  }
  if (workers == 1) {
    // The program reads about half the blocks itself, and hands their
    // grids on as a worker would: the grids checked above are the blocks
    // after them too.
    EXPECT_GE(grids_seen.size() + worker_counts.blocks_read_here.load(), 8u);
    return;
  }
  EXPECT_GE(grids_seen.size(), 8u);
  EXPECT_GE(waited, 3u);
  EXPECT_GE(2 * known_after_wait, waited);
}

}  // namespace
}  // namespace litseek
