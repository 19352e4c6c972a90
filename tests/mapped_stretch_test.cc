// A large file read through mapped stretches: its bytes come back exactly
// through reads, views and seeks across the stretches' edges, as they do
// where the host will not map; a file cut short while a stretch of it is
// mapped delivers Ctrl-Z bytes from the first page it lost, and nothing
// after them.
#include <unistd.h>

#include <random>
#include <string>

#include "dos/dos.h"
#include "dos/gate_internal.h"
#include "dos/handle_state.h"
#include "dos/host.h"
#include "testutil.h"

namespace litseek {
namespace {

int maps_asked = 0;
std::string cut_path;
off_t cut_at = -1;  // where the stand-in cuts the file after its first map

const unsigned char* counting_map(int fd, off_t offset, std::size_t length, unsigned char fill) {
  ++maps_asked;
  const unsigned char* p = posix_host_calls().map_read(fd, offset, length, fill);
  if (cut_at >= 0 && ::truncate(cut_path.c_str(), cut_at) != 0) return p;
  cut_at = -1;
  return p;
}

const unsigned char* refused_map(int, off_t, std::size_t, unsigned char) {
  ++maps_asked;
  return nullptr;
}

class MappedStretches : public test::LitseekTest {
 protected:
  void SetUp() override {
    LitseekTest::SetUp();
    maps_asked = 0;
    cut_at = -1;
    std::mt19937 rng(7);
    // Three stretches and a tail, below the size the ring takes.
    content_.resize(3 * map_block + 777);
    for (char& c : content_) c = static_cast<char>('a' + rng() % 26);
    path_ = dir_.write("big", content_);
  }
  void reads_views_and_seeks() {
    for (std::size_t n : {std::size_t{512}, std::size_t{100000}, std::size_t{3 << 20}}) {
      const std::uint16_t h = dos_open(test::bs(path_), 0);
      ASSERT_EQ(io_status, 0);
      EXPECT_EQ(test::read_to_end(h, n), content_) << "reads of " << n;
      EXPECT_EQ(dos_seek(h, 0, 1), content_.size());
      dos_close(h);
    }
    const std::uint16_t h = dos_open(test::bs(path_), 0);
    // Views up to a stretch's edge and over it, then seeks back into the
    // first stretch, into the tail that is read, and back again.
    const unsigned char* data = nullptr;
    std::uint64_t at = 0;
    while (at < map_block + 300000) {
      const std::size_t n = dos_read_view(h, &data);
      ASSERT_GT(n, 0u);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(data), n), content_.substr(at, n));
      dos_consume(h, n);
      at += n;
    }
    EXPECT_EQ(dos_seek(h, 1000, 0), 1000u);
    std::string some(5000, '\0');
    ASSERT_EQ(dos_read(h, some.data(), some.size()), some.size());
    EXPECT_EQ(some, content_.substr(1000, 5000));
    EXPECT_EQ(dos_seek(h, -7, 2), content_.size() - 7);
    EXPECT_EQ(test::read_to_end(h, 512), content_.substr(content_.size() - 7));
    EXPECT_EQ(dos_seek(h, 2 * map_block - 3, 0), 2 * map_block - 3);
    EXPECT_EQ(test::read_to_end(h, 4096), content_.substr(2 * map_block - 3));
    dos_close(h);
  }
  test::TempDir dir_;
  std::string content_;
  std::string path_;
};

TEST_F(MappedStretches, ReadBackExactlyThroughReadsViewsAndSeeks) {
  host.map_read = counting_map;
  reads_views_and_seeks();
  EXPECT_GE(maps_asked, 3 * 4);  // every stretch of every open
}

TEST_F(MappedStretches, WhereTheHostWillNotMapTheFileIsRead) {
  host.map_read = refused_map;
  reads_views_and_seeks();
  EXPECT_GE(maps_asked, 1);
}

TEST_F(MappedStretches, FileCutSinceItsOpenIsReadToWhereItWasCut) {
  // Cut in its second stretch, off a page edge, after the open and before
  // the first read: the stretch the file no longer holds whole is read, and
  // no byte past the cut (nor a NUL byte of the cut page) comes back.
  host.map_read = counting_map;
  const std::size_t cut = map_block + map_block / 2 + 5;
  const std::uint16_t h = dos_open(test::bs(path_), 0);
  ASSERT_EQ(io_status, 0);
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(cut)), 0);
  EXPECT_EQ(test::read_to_end(h, 65536), content_.substr(0, cut));
  dos_close(h);
  EXPECT_EQ(maps_asked, 1);  // the first stretch, which the file still holds
}

TEST_F(MappedStretches, FileCutWhileMappedEndsInCtrlZBytesWhereItWasCut) {
  // Cut at a page edge inside the first stretch, right after it is mapped:
  // the pages it lost read as Ctrl-Z bytes to the stretch's end, and the
  // file's end follows.
  const off_t cut = static_cast<off_t>(map_block / 2 + 3 * 4096);
  cut_path = path_;
  cut_at = cut;
  host.map_read = counting_map;
  const std::uint16_t h = dos_open(test::bs(path_), 0);
  ASSERT_EQ(io_status, 0);
  const std::string got = test::read_to_end(h, 65536);
  EXPECT_EQ(io_status, 0);
  dos_close(h);
  ASSERT_EQ(got.size(), map_block);
  EXPECT_EQ(got.substr(0, static_cast<std::size_t>(cut)), content_.substr(0, static_cast<std::size_t>(cut)));
  EXPECT_EQ(got.substr(static_cast<std::size_t>(cut)),
            std::string(map_block - static_cast<std::size_t>(cut), '\x1a'));
  // The next open of the cut file reads it as it is now.
  const std::uint16_t again = dos_open(test::bs(path_), 0);
  EXPECT_EQ(test::read_to_end(again, 65536), content_.substr(0, static_cast<std::size_t>(cut)));
  dos_close(again);
}

}  // namespace
}  // namespace litseek
