#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/dos.h"
#include "support/host.h"
#include "testutil.h"

namespace litseek {
namespace {

using test::LitseekTest;
using test::TempDir;

using test::bs;

std::string read_n(std::uint16_t h, std::size_t n) {
  std::string out(n, '\0');
  out.resize(dos_read(h, out.data(), n));
  return out;
}

class CallGate : public LitseekTest {};

struct NameCase {
  const char* name;
  std::string_view dos_name;
  const char* host_path;  // nullptr when an error is expected
  std::uint16_t error;
};

TEST_F(CallGate, NameRule) {
  const std::string hundred(100, 'n');
  const NameCase cases[] = {
      {"Plain", "foo.txt", "foo.txt", 0},
      {"Backslashes", "a\\b\\c", "a/b/c", 0},
      {"TrailingBlanks", "ab  ", "ab", 0},
      {"DriveAlone", "c:", ".", 0},
      {"DriveUpper", "C:x.txt", "x.txt", 0},
      {"DriveRoot", "c:\\etc", "/etc", 0},
      {"DriveRootSlash", "C:/", "/", 0},
      {"OtherDrive", "d:x", nullptr, dos_error::invalid_drive},
      {"OtherDriveRoot", "a:\\", nullptr, dos_error::invalid_drive},
      {"Empty", "", nullptr, dos_error::file_not_found},
      {"Blanks", "   ", nullptr, dos_error::file_not_found},
      {"EmbeddedNul", std::string_view("a\0b", 3), nullptr, dos_error::file_not_found},
      {"HundredKept", hundred, hundred.c_str(), 0},
      {"DigitColonIsNoDrive", "1:x", "1:x", 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "unchanged";
    std::uint16_t error = dos_host_name(c.dos_name, &path);
    EXPECT_EQ(error, c.error);
    if (c.host_path != nullptr) {
      EXPECT_EQ(path, c.host_path);
    }
  }
}

TEST_F(CallGate, TailFormation) {
  struct TailCase {
    const char* name;
    std::vector<std::string_view> arguments;
    const char* tail;
  };
  const TailCase cases[] = {
      {"None", {}, ""},
      {"Plain", {"-i", "foo", "a.txt"}, " -i foo a.txt"},
      {"Empty", {"x", ""}, " x ,"},
      {"Blank", {"a b"}, " \"a b\""},
      {"Tab", {"a\tb"}, " \"a\tb\""},
      {"Comma", {"a,b"}, " \"a,b\""},
      {"Quote", {"say \"hi\""}, " \"say \"\"hi\"\"\""},
      {"LoneQuote", {"\""}, " \"\"\"\""},
      {"Star", {"*.txt"}, " *.txt"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_command_tail(c.arguments), c.tail);
  }
}

TEST_F(CallGate, OpenFailuresMapToDosCodes) {
  TempDir dir;
  dir.write("file", "x");
  dir.mkdir("sub");
  struct OpenCase {
    const char* name;
    std::string path;
    std::uint16_t error;
  };
  const OpenCase cases[] = {
      {"Missing", dir.path("nothing"), dos_error::file_not_found},
      {"MissingDirectory", dir.path("nodir/x"), dos_error::path_not_found},
      {"FileAsDirectory", dir.path("file/x"), dos_error::path_not_found},
      {"Directory", dir.path("sub"), dos_error::access_denied},
      {"OtherDrive", "b:" + dir.path("file"), dos_error::invalid_drive},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dos_open(bs(c.path), 0), 0);
    EXPECT_EQ(io_status, c.error);
  }
  std::uint16_t h = dos_open(bs(dir.path("file")), 0);
  EXPECT_EQ(io_status, 0);
  EXPECT_GT(h, 2);
  dos_close(h);
  EXPECT_EQ(io_status, 0);
  dos_close(h);
  EXPECT_EQ(io_status, dos_error::invalid_handle);
}

TEST_F(CallGate, ReadsFilesInFullAndSeeksInsideAndOutsideTheWindow) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
  std::uint16_t h = dos_open(bs(dir.write("big", data)), 0);
  ASSERT_EQ(io_status, 0);
  std::string got;
  for (int i = 0; i < 600; ++i) got += read_n(h, 500);
  EXPECT_EQ(got, data) << "every read of a file is served in full until its end";
  EXPECT_EQ(read_n(h, 10), "");
  EXPECT_EQ(dos_seek(h, 0, 1), data.size());
  EXPECT_EQ(dos_seek(h, -7, 1), data.size() - 7);
  EXPECT_EQ(read_n(h, 3), data.substr(data.size() - 7, 3));
  EXPECT_EQ(dos_seek(h, 1000, 0), 1000u) << "far outside the read-ahead window";
  EXPECT_EQ(read_n(h, 5), data.substr(1000, 5));
  EXPECT_EQ(dos_seek(h, -5, 2), data.size() - 5);
  EXPECT_EQ(read_n(h, 9), data.substr(data.size() - 5));
  EXPECT_EQ(dos_seek(h, -1, 0), 0u);
  EXPECT_EQ(io_status, dos_error::seek_error);
  dos_close(h);
}

TEST_F(CallGate, CloseGivesBackTheUnreadInput) {
  // A handle the program was given, like a standard input shared with the
  // commands after it: closing it puts the host offset at the DOS position.
  TempDir dir;
  std::string data(5000, 'q');
  std::string path = dir.write("f", data);
  int given = ::open(path.c_str(), O_RDONLY);
  int twin = ::dup(given);
  EXPECT_EQ(read_n(given, 1000).size(), 1000u);
  EXPECT_EQ(::lseek(twin, 0, SEEK_CUR), 5000) << "read ahead";
  dos_close(given);
  EXPECT_EQ(::lseek(twin, 0, SEEK_CUR), 1000) << "the host offset is the DOS position again";
  ::close(twin);
}

TEST_F(CallGate, PipesGiveWhatHasArrivedAndSeekBackOverDeliveredBytes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abcdef", 6), 6);
  EXPECT_EQ(read_n(p[0], 100), "abcdef") << "no wait for more than has arrived";
  EXPECT_EQ(dos_seek(p[0], 0, 1), 6u);
  EXPECT_EQ(dos_seek(p[0], -4, 1), 2u);
  EXPECT_EQ(read_n(p[0], 2), "cd");
  ASSERT_EQ(::write(p[1], "gh", 2), 2);
  EXPECT_EQ(read_n(p[0], 100), "ef") << "the window first";
  EXPECT_EQ(read_n(p[0], 100), "gh");
  EXPECT_EQ(dos_seek(p[0], 0, 1), 8u);
  EXPECT_EQ(dos_seek(p[0], 5, 1), 0u) << "no seeking ahead on a pipe";
  EXPECT_EQ(io_status, dos_error::seek_error);
  ::close(p[1]);
  EXPECT_EQ(read_n(p[0], 100), "");
  dos_close(p[0]);
}

TEST_F(CallGate, PipeKeepsHistoryAcrossRefills) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string chunk(40000, 'x');
  for (int round = 0; round < 3; ++round) {
    chunk[0] = static_cast<char>('0' + round);
    ASSERT_EQ(::write(p[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::string got;
    while (got.size() < chunk.size()) {
      std::string piece = read_n(p[0], chunk.size() - got.size());
      ASSERT_FALSE(piece.empty());
      got += piece;
    }
    EXPECT_EQ(got, chunk);
  }
  EXPECT_EQ(dos_seek(p[0], -32768, 1), 120000u - 32768u);
  EXPECT_EQ(read_n(p[0], 1), "x");
  ::close(p[1]);
  dos_close(p[0]);
}

TEST_F(CallGate, FifoWithoutWriterOpensAndReadsEmpty) {
  TempDir dir;
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint16_t h = dos_open(bs(fifo), 0);
  ASSERT_EQ(io_status, 0);
  EXPECT_EQ(read_n(h, 10), "");
  dos_close(h);
}

TEST_F(CallGate, DeviceInformation) {
  TempDir dir;
  std::uint16_t file = dos_open(bs(dir.write("f", "x")), 0);
  EXPECT_EQ(dos_device_info(file) & 0x80, 0);
  std::uint16_t null_device = dos_open(bs("/dev/null"), 0);
  EXPECT_EQ(dos_device_info(null_device), 0x84);
  std::uint16_t zero = dos_open(bs("/dev/zero"), 0);
  EXPECT_EQ(dos_device_info(zero), 0x80);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(dos_device_info(p[0]) & 0x80, 0) << "a pipe counts as a file";
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  EXPECT_EQ(dos_device_info(s[0]) & 0x80, 0) << "a socket counts as a file";
  EXPECT_EQ(dos_device_info(200), 0);
  EXPECT_EQ(io_status, dos_error::invalid_handle);
  for (int fd : {p[0], p[1], s[0], s[1]}) ::close(fd);
  dos_close(file);
  dos_close(null_device);
  dos_close(zero);
}

TEST_F(CallGate, TerminalIsTheConsoleAndItsLineFeedsBecomeCrLf) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(dos_device_info(terminal), 0x83);
  ASSERT_EQ(::write(master, "abc\n", 4), 4);
  EXPECT_EQ(read_n(terminal, 100), "abc\r\n");
  EXPECT_EQ(dos_seek(terminal, 0, 1), 5u);
  ::close(terminal);
  ::close(master);
}

TEST_F(CallGate, PositionsBeyondFourGiB) {
  TempDir dir;
  std::string path = dir.path("sparse");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  const off_t far = (off_t{5} << 30) + 3;
  ASSERT_EQ(::pwrite(fd, "end", 3, far), 3);
  ::close(fd);
  std::uint16_t h = dos_open(bs(path), 0);
  EXPECT_EQ(dos_seek(h, far, 0), static_cast<std::uint64_t>(far));
  EXPECT_EQ(read_n(h, 10), "end");
  EXPECT_EQ(dos_seek(h, 0, 1), static_cast<std::uint64_t>(far + 3));
  dos_close(h);
}

char* fake_env[] = {const_cast<char*>("NO(C)X=1"), const_cast<char*>("no(c)=1"),
                    const_cast<char*>("NO(C)=first"), const_cast<char*>("NO(C)=second"),
                    const_cast<char*>("PATH=/bin"), nullptr};

TEST_F(CallGate, EnvironmentLookupByExactName) {
  host.environment = [] { return fake_env; };
  ASSERT_NE(dos_env_lookup("NO(C)"), nullptr);
  EXPECT_STREQ(dos_env_lookup("NO(C)"), "first");
  EXPECT_STREQ(dos_env_lookup("PATH"), "/bin");
  EXPECT_EQ(dos_env_lookup("NO("), nullptr);
  EXPECT_EQ(dos_env_lookup("no(C)"), nullptr);
}

TEST_F(CallGate, WriteFaults) {
  test::disk_full_after(0, 10);
  EXPECT_EQ(dos_write(1, std::string(100, 'w').data(), 100), 10u) << "short count";
  EXPECT_EQ(io_status, 0) << "a full disk is no error of its own";
  test::fail_write_after(0, EIO, true);
  EXPECT_EQ(dos_write(1, "abc", 3), 0u);
  EXPECT_EQ(io_status, dos_error::write_fault);
  EXPECT_EQ(dos_write(1, "abc", 3), 3u) << "failed once only";
  host_use_posix();
  std::uint16_t full = static_cast<std::uint16_t>(::open("/dev/full", O_WRONLY));
  EXPECT_EQ(dos_write(full, "abc", 3), 0u);
  EXPECT_EQ(io_status, 0);
  ::close(full);
}

TEST_F(CallGate, VersionAndSwitchCharacterComeFromTheHost) {
  EXPECT_EQ(dos_get_version().major, 5);
  EXPECT_EQ(dos_get_switch_char(), '-');
  host.dos_version = [] { return 2; };
  host.switch_char = [] { return '/'; };
  EXPECT_EQ(dos_get_version().major, 2);
  EXPECT_EQ(dos_get_switch_char(), '/');
}

TEST_F(CallGate, ReadViewAndConsumeKeepPositionsExact) {
  TempDir dir;
  std::uint16_t h = dos_open(bs(dir.write("f", "0123456789")), 0);
  const unsigned char* data = nullptr;
  ASSERT_EQ(dos_read_view(h, &data), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 10), "0123456789");
  dos_consume(h, 4);
  EXPECT_EQ(dos_seek(h, 0, 1), 4u);
  EXPECT_EQ(read_n(h, 3), "456");
  ASSERT_EQ(dos_read_view(h, &data), 3u);
  EXPECT_EQ(data[0], '7');
  dos_consume(h, 3);
  EXPECT_EQ(dos_read_view(h, &data), 0u);
  dos_close(h);
}

TEST_F(CallGate, BreakVectorRoundTrips) {
  BreakVector start = dos_get_break_vector();
  dos_set_break_vector(BreakVector{1, nullptr});
  EXPECT_EQ(dos_get_break_vector().kind, 1);
  dos_set_break_vector(start);
  EXPECT_EQ(dos_get_break_vector().kind, start.kind);
}

}  // namespace
}  // namespace litseek
