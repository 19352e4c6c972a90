#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dos/dos.h"
#include "dos/host.h"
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
  const std::string past_hundred = hundred + "\\zz";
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
      {"PastHundredCut", past_hundred, hundred.c_str(), 0},
      {"DigitColonIsNoDrive", "1:x", "1:x", 0},
      // A NUL anywhere counts before the drive; blanks go before the drive
      // is taken off.
      {"OtherDriveWithNul", std::string_view("d:a\0", 4), nullptr, dos_error::file_not_found},
      {"DriveThenNul", std::string_view("c:\0", 3), nullptr, dos_error::file_not_found},
      {"DriveAloneBlanks", "c:  ", ".", 0},
      {"DriveBackslashes", "c:a\\b\\", "a/b/", 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "unchanged";
    std::uint16_t error = dos_host_name(c.dos_name, &path);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(path, c.host_path != nullptr ? c.host_path : "unchanged");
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

// A pseudo-terminal: what is written to master is typed on terminal.
struct Pty {
  int master = -1;
  int terminal = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) std::abort();
  }
  ~Pty() {
    dos_close(static_cast<std::uint16_t>(terminal));  // the gate forgets its state too
    ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Non-canonical mode: each key is handed over as it comes.
  void keys_at_once() const {
    struct termios t;
    ASSERT_EQ(::tcgetattr(terminal, &t), 0);
    t.c_lflag &= static_cast<tcflag_t>(~ICANON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &t), 0);
  }
};

TEST_F(CallGate, TerminalIsTheConsoleAndItsLineFeedsBecomeCrLf) {
  Pty pty;
  EXPECT_EQ(dos_device_info(pty.terminal), 0x83);
  pty.type("abc\n");
  EXPECT_EQ(read_n(pty.terminal, 100), "abc\r\n");
  EXPECT_EQ(dos_seek(pty.terminal, 0, 1), 5u);
}

// The console hands over whole typed lines. A terminal gives part of one
// for a Ctrl-D in mid-line (canonical mode) or for every key (non-canonical
// mode); the read goes on to the line's end, the input's end, or the count.
TEST_F(CallGate, TerminalReadsDeliverWholeTypedLines) {
  {
    SCOPED_TRACE("Ctrl-D in mid-line");
    Pty pty;
    pty.type("ab x\x04" "cd\n");
    EXPECT_EQ(read_n(pty.terminal, 100), "ab xcd\r\n");
  }
  {
    SCOPED_TRACE("Ctrl-D twice: the input ends, and stays ended");
    Pty pty;
    pty.type("ab x\x04\x04" "late\n");
    EXPECT_EQ(read_n(pty.terminal, 100), "ab x");
    EXPECT_EQ(read_n(pty.terminal, 100), "");
  }
  {
    SCOPED_TRACE("the count asked for");
    Pty pty;
    pty.type("abcdef\n");
    EXPECT_EQ(read_n(pty.terminal, 3), "abc");
    EXPECT_EQ(read_n(pty.terminal, 100), "def\r\n");
  }
  {
    SCOPED_TRACE("non-canonical mode, the line typed in two goes");
    Pty pty;
    pty.keys_at_once();
    pty.type("ab");
    std::thread later([&pty] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pty.type("cd\n");
    });
    EXPECT_EQ(read_n(pty.terminal, 100), "abcd\r\n");
    later.join();
  }
}

// ---- Files whose size the system gives as 0 (procfs): they hold bytes all
// the same and deliver them in short reads. The stand-in here is a real
// file the host reports with size 0 that gives at most 4 KiB a read.

int host_reads = 0;
bool sizes_as_zero = false;
std::size_t read_cap = 0;  // 0: no cap

int fstat_as_scripted(int fd, struct stat* st) {
  const int r = ::fstat(fd, st);
  if (r == 0 && sizes_as_zero && S_ISREG(st->st_mode)) st->st_size = 0;
  return r;
}

ssize_t read_as_scripted(int fd, void* buffer, std::size_t n) {
  ++host_reads;
  return ::read(fd, buffer, read_cap != 0 && n > read_cap ? read_cap : n);
}

void script_files(bool size_as_zero, std::size_t cap) {
  host_reads = 0;
  sizes_as_zero = size_as_zero;
  read_cap = cap;
  host.fstat = fstat_as_scripted;
  host.read = read_as_scripted;
}

TEST_F(CallGate, FilesGivenSizeZeroAreReadToAnEmptyRead) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 300 * 1024; ++i) data += static_cast<char>('a' + i % 19);
  const std::string path = dir.write("procfs", data);
  const std::string empty = dir.write("empty", "");
  for (bool size_as_zero : {true, false}) {
    for (std::size_t cap : {std::size_t{4096}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(size_as_zero ? "size 0" : "true size") +
                   (cap != 0 ? ", reads of at most 4 KiB" : ", whole reads"));
      script_files(size_as_zero, cap);
      // As the reader's buffer refills: 512 bytes at a time.
      std::uint16_t h = dos_open(bs(path), 0);
      std::string got;
      for (std::string piece; !(piece = read_n(h, 512)).empty();) got += piece;
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      EXPECT_EQ(io_status, 0);
      // The seek from the end, as a names-only stop places the position.
      EXPECT_EQ(dos_seek(h, -10, 2), data.size() - 10);
      EXPECT_EQ(read_n(h, 100), data.substr(data.size() - 10));
      dos_close(h);
      // As the whole-buffer search reads: the view, then consume.
      h = dos_open(bs(path), 0);
      got.clear();
      const unsigned char* view = nullptr;
      for (std::size_t n; (n = dos_read_view(h, &view)) > 0; dos_consume(h, n))
        got.append(reinterpret_cast<const char*>(view), n);
      EXPECT_TRUE(got == data);
      dos_close(h);
      h = dos_open(bs(empty), 0);
      EXPECT_EQ(read_n(h, 512), "");
      EXPECT_EQ(dos_seek(h, 0, 2), 0u);
      EXPECT_EQ(io_status, 0);
      dos_close(h);
    }
  }
  // A file that gives its true size still ends without a read of its own:
  // the short read that delivers that size is its end.
  script_files(false, 0);
  std::uint16_t h = dos_open(bs(dir.write("small", "0123456789")), 0);
  EXPECT_EQ(read_n(h, 512), "0123456789");
  EXPECT_EQ(read_n(h, 512), "");
  EXPECT_EQ(host_reads, 1);
  dos_close(h);
}

// Two bytes, then every read would wait.
ssize_t two_bytes_then_would_wait(int fd, void* buffer, std::size_t n) {
  if (host_reads++ == 0) return ::read(fd, buffer, n < 2 ? n : 2);
  errno = EAGAIN;
  return -1;
}

// A regular file whose read would wait (/proc/kmsg is one) is at its end
// (a walk that meets it goes on); what came before it is delivered.
TEST_F(CallGate, RegularFileWhoseReadWouldWaitIsAtItsEnd) {
  TempDir dir;
  std::uint16_t h = dos_open(bs(dir.write("f", "abcd")), 0);
  host_reads = 0;
  host.read = two_bytes_then_would_wait;
  EXPECT_EQ(read_n(h, 512), "ab");
  EXPECT_EQ(read_n(h, 512), "");
  EXPECT_EQ(io_status, 0);
  dos_close(h);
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

// A handle a parent left non-blocking: a write that would wait waits for
// room and goes on, and every byte arrives, in order.
TEST_F(CallGate, WriteToANonBlockingPipeLosesNothing) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string data;
  for (int i = 0; i < 1 << 20; ++i) data += static_cast<char>('a' + i % 23);
  std::string got;
  std::thread slow_reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_EQ(dos_write(static_cast<std::uint16_t>(p[1]), data.data(), data.size()), data.size());
  EXPECT_EQ(io_status, 0);
  ::close(p[1]);
  slow_reader.join();
  ::close(p[0]);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// ---- A name the directory search found, changed before it is opened.

struct Swap {
  const char* name;
  void (*make)(const std::string& path);  // puts something else at path
  std::uint16_t error;                    // of the open; 0: it opens
};

void link_to_zero(const std::string& path) {
  const std::string aside = path + ".new";
  ASSERT_EQ(::symlink("/dev/zero", aside.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
}

// The FIFO's writer, held open until the test that made it ends.
int fifo_held = -1;

void fifo_with_writer(const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Reader and writer in one: the FIFO has a writer, so a read would wait.
  if (fifo_held >= 0) ::close(fifo_held);
  fifo_held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_held, 0);
}

decltype(HostCalls::read_dir) host_posix_read_dir = nullptr;

// A listing that tells no entry's kind: every entry is looked at by name,
// and opened only by the open that follows.
int listing_without_kinds(const char* path, std::vector<std::string>* names,
                          std::vector<unsigned char>*) {
  std::vector<unsigned char> kinds;
  return host_posix_read_dir(path, names, &kinds);
}

TEST_F(CallGate, FileSwappedAfterTheSearchIsNotReadAsWhatReplacedIt) {
  struct Case {
    Swap swap;
    bool kinds_told;   // the listing tells the entry is a regular file
    const char* read;  // what the open reads, when it opens
  };
  // Where the listing tells a regular file, the search has opened the very
  // file it found: a swap after it changes nothing of what is read. Where
  // it does not, the open that follows opens the name, and never as what a
  // link put in its place names.
  const Case cases[] = {
      {{"told, swapped for a link to /dev/zero", link_to_zero, 0}, true, "x\r\n"},
      {{"untold, swapped for a link to /dev/zero", link_to_zero, dos_error::path_not_found},
       false, ""},
      {{"untold, swapped for a FIFO with a writer", fifo_with_writer, 0}, false, ""},
  };
  host_posix_read_dir = host.read_dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swap.name);
    host.read_dir = c.kinds_told ? host_posix_read_dir : listing_without_kinds;
    TempDir dir;
    const std::string path = dir.write("d/b.txt", "x\r\n");
    DirEntryRecord record{};
    dos_set_dta(&record);
    dos_find_first(bs(dir.path("d/*.txt")), 0);
    ASSERT_EQ(io_status, 0);
    ASSERT_STREQ(record.name, "b.txt");
    c.swap.make(path);
    const std::uint16_t h = dos_open(bs(path), 0);
    EXPECT_EQ(io_status, c.swap.error);
    if (c.swap.error == 0) {
      EXPECT_EQ(read_n(h, 512), c.read);
      dos_close(h);
    }
    dos_find_next();
  }
  ::close(fifo_held);
  fifo_held = -1;
  // A link found leading to a file, and leading to a device by the open:
  // it is no longer what the search handed on.
  TempDir dir;
  dir.write("d/real", "x\r\n");
  ASSERT_EQ(::symlink("real", dir.path("d/link").c_str()), 0);
  DirEntryRecord record{};
  dos_set_dta(&record);
  dos_find_first(bs(dir.path("d/l*")), 0);
  ASSERT_STREQ(record.name, "link");
  link_to_zero(dir.path("d/link"));
  EXPECT_EQ(dos_open(bs(dir.path("d/link")), 0), 0);
  EXPECT_EQ(io_status, dos_error::access_denied);
  dos_find_next();
}

// ---- Standard output's file among the files read.

int fstat_calls = 0;
int counting_fstat(int fd, struct stat* st) {
  ++fstat_calls;
  return ::fstat(fd, st);
}

TEST_F(CallGate, OutputFileGivesNoDataWhileGuarded) {
  TempDir dir;
  const std::string path = dir.write("f.txt", "TODO\r\n");
  ASSERT_EQ(::link(path.c_str(), dir.path("hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink("f.txt", dir.path("sym.txt").c_str()), 0);
  const std::string other = dir.write("other.txt", "TODO\r\n");
  const int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  dos_note_output(static_cast<std::uint16_t>(out));
  for (bool guarded : {false, true}) {
    dos_guard_output(guarded);
    const std::string want = guarded ? "" : "TODO\r\n";
    for (const char* name : {"f.txt", "hard.txt", "sym.txt"}) {
      SCOPED_TRACE(std::string(name) + (guarded ? ", guarded" : ", not guarded"));
      std::uint16_t h = dos_open(bs(dir.path(name)), 0);
      EXPECT_EQ(read_n(h, 512), want);
      dos_close(h);
      // Found by a search first: the status it noted is what is compared.
      DirEntryRecord record{};
      dos_set_dta(&record);
      dos_find_first(bs(dir.path(std::string(name, 1) + "*.txt")), 0);
      ASSERT_EQ(io_status, 0);
      fstat_calls = 0;
      host.fstat = counting_fstat;
      h = dos_open(bs(dir.path(name)), 0);
      EXPECT_EQ(read_n(h, 512), want);
      if (std::string(name) != "sym.txt") {
        EXPECT_EQ(fstat_calls, 0) << "no call of its own";
      }
      host_use_posix();
      dos_close(h);
      dos_find_next();
    }
    // A handle the program was given, as standard input is.
    const int given = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(read_n(static_cast<std::uint16_t>(given), 512), want);
    dos_close(static_cast<std::uint16_t>(given));
    std::uint16_t h = dos_open(bs(other), 0);
    EXPECT_EQ(read_n(h, 512), "TODO\r\n") << "another file is read";
    dos_close(h);
  }
  ::close(out);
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

}  // namespace
}  // namespace litseek
