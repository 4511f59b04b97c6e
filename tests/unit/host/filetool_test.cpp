/*
 * Runs the file helpers against a real file system and compares modes, contents and exact error
 * texts. The fixture moves the process into a fresh directory, so tests can use short relative
 * paths and expect those same paths in the messages. One parameterized suite puts a FIFO, a
 * directory, a device link and a socket in place of a regular file and expects the opening helpers
 * to refuse them without blocking. The write tests use pipes and /dev/full to force short and
 * failing writes. The standard stream test forks, because it has to close descriptors 0 to 2.
 */
#include "host/filetool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace orvex::filetool {
namespace {

namespace fs = std::filesystem;

// Each test runs inside a fresh temp dir with umask 022; both are put back after.
class FiletoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path());
    // The old working directory is held as a descriptor, so TearDown can return to it with fchdir
    // without knowing its path.
    cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // With this mask a request for 0777 gives 0755 and one for 0666 gives 0644, whatever the mask
    // of the calling shell.
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    // The process leaves the directory here, before tmp_ is destroyed together with the fixture.
    EXPECT_EQ(::fchdir(cwd_), 0);
    ::close(cwd_);
  }

  // F_GETFD fails on a number that is not open. Numbers are reused, so ask before anything else is
  // opened.
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type. The lstat above
    // reports on a link itself, not on its target.
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_{"orvex-filetool-"};
  fs::path dir_;
  int cwd_ = -1;
  mode_t umask_ = 0;
};

TEST_F(FiletoolTest, CreateFileOfABareNameIsAnInvalidPath) {
  // A path without a slash has no parent part and is refused, even though the directory is
  // writable. Later tests therefore write "./a" for a file in the working directory.
  auto [file, err] = CreateFile("c.txt");
  EXPECT_EQ(err, Error("invalid path"));
  EXPECT_FALSE(file.valid());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FiletoolTest, CreateFileMakesMissingParents) {
  auto [file, err] = CreateFile("a/b/c.txt");
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(file.valid());

  EXPECT_TRUE(fs::is_directory(dir_ / "a/b"));
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a/b"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a/b/c.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "a/b/c.txt"), 0u);
  EXPECT_EQ(modeOf(dir_ / "a/b/c.txt"), 0644u);
  EXPECT_TRUE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC);

  // Open for reading and writing.
  ASSERT_EQ(::write(file.fd(), "hello", 5), 5);
  // Reads and writes share one offset, which stands at 5 after the write, so without the seek the
  // read would find the end of the file.
  ASSERT_EQ(::lseek(file.fd(), 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(file.fd(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(FiletoolTest, CreateFileEmptiesAnExistingFile) {
  const fs::path p = dir_ / "sub/values.yaml";
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the old content is in the file
  // before CreateFile runs.
  std::ofstream(p) << "old content\n";

  auto [file, err] = CreateFile(p.string());
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(testutil::ReadFile(p), "");
}

TEST_F(FiletoolTest, CreateFileReportsTheFirstFailureAndCreatesNothingAfterIt) {
  std::ofstream(dir_ / "f") << "a file";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    std::string path, want;
  };
  // The cases fail one step later each time. For f/g the stat already fails, because f is a file.
  // For dangling the stat follows the link and finds nothing, but mkdir does not follow it and
  // finds the name taken. For f/c.txt the parent f exists, so no directory is made and the open
  // itself fails.
  const std::vector<Case> cases = {
      {"f/g/c.txt", "stat f/g: Not a directory"},          // the parent test fails
      {"dangling/c.txt", "mkdir dangling: File exists"},   // making the parent fails
      {"f/c.txt", "open f/c.txt: Not a directory"},        // opening fails
  };
  for (const Case& c : cases) {
    auto [file, err] = CreateFile(c.path);
    EXPECT_EQ(err, Error(c.want)) << c.path;
    EXPECT_FALSE(file.valid()) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(testutil::ReadFile(dir_ / "f"), "a file");
}

TEST_F(FiletoolTest, PathExists) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  struct Case {
    std::string path;
    bool exists;
    std::string error;  // empty: none
  };
  // A missing name, or a link whose target is missing, is a plain "no" without an error. Other
  // stat failures are handed back, since they leave open whether the path exists.
  const std::vector<Case> cases = {
      {"file", true, ""},
      {"dir", true, ""},
      {"link", true, ""},
      {"missing", false, ""},
      {"dangling", false, ""},
      {"file/x", false, "stat file/x: Not a directory"},
      {"loop", false, "stat loop: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    auto [exists, err] = PathExists(c.path);
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(err, c.error.empty() ? Error() : Error(c.error)) << c.path;
  }
}

TEST_F(FiletoolTest, MkdirAllAcceptsExistingDirectoriesOnly) {
  fs::create_directory(dir_ / "d");
  fs::create_directory_symlink(dir_ / "d", dir_ / "to-d");
  std::ofstream(dir_ / "f") << "x";

  EXPECT_FALSE(MkdirAll("d", 0700));
  EXPECT_FALSE(MkdirAll("to-d/", 0700));
  // Doubled and trailing slashes add no empty components. Both missing levels get the mode asked
  // for, and the mask takes nothing away here: 0700 without 022 is still 0700.
  EXPECT_FALSE(MkdirAll("d/x//y/", 0700));
  EXPECT_EQ(modeOf(dir_ / "d/x"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "d/x/y"), 0700u);
  EXPECT_EQ(MkdirAll("f", 0700), Error("mkdir f: Not a directory"));
  // The message names f, the component in the way, and not the whole path that was asked for.
  EXPECT_EQ(MkdirAll("f/x", 0700), Error("mkdir f: Not a directory"));
}

TEST_F(FiletoolTest, FileClosesItsDescriptorOnce) {
  auto [a, errA] = CreateFile("./a");
  auto [b, errB] = CreateFile("./b");
  ASSERT_TRUE(a.valid() && b.valid());
  const int fdA = a.fd(), fdB = b.fd();

  a = std::move(b);  // the old descriptor of `a` is closed, `b` hands its own over
  EXPECT_FALSE(isOpen(fdA));
  EXPECT_TRUE(isOpen(fdB));
  EXPECT_EQ(a.fd(), fdB);
  EXPECT_FALSE(b.valid());

  EXPECT_FALSE(a.Close());
  EXPECT_FALSE(isOpen(fdB));
  EXPECT_FALSE(a.valid());
  // A second Close reports success and must not reach the system: the old number might belong to
  // another file by then.
  EXPECT_FALSE(a.Close());

  int fdC = -1;
  {
    // The File is moved out of the returned pair, so c is the sole owner and the end of the block
    // has to close the descriptor.
    File c = std::move(CreateFile("./c").first);
    fdC = c.fd();
    EXPECT_TRUE(isOpen(fdC));
  }
  EXPECT_FALSE(isOpen(fdC));
}

// A pipe takes 64 KiB at a time, so a larger text arrives through short writes.
TEST(WriteAll, GoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One MiB is sixteen times what the pipe holds, so WriteAll cannot finish unless somebody reads
  // meanwhile, hence the reader thread. The running alphabet makes a lost or repeated stretch show
  // up in the comparison.
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], text, "pipe"), Error());
  ::close(fds[1]);
  // The write end is closed before this join, because the reader's loop ends on the end of file,
  // which comes once no write end is open.
  reader.join();
  ::close(fds[0]);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than a megabyte of text.
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes arrived";
}

TEST(WriteAll, ReportsTheErrorOfTheFailedWrite) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // /dev/full accepts the open and fails each write with ENOSPC, which gives a disk-full error
  // without filling a disk.
  EXPECT_EQ(WriteAll(full.fd(), "x", "/dev/full"), SysError("write", "/dev/full", ENOSPC));
  File readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(readOnly.fd(), "x", "/dev/null"), SysError("write", "/dev/null", EBADF));
  EXPECT_EQ(WriteAll(readOnly.fd(), "", "/dev/null"), Error());  // nothing to write: no call at all
}

// Runs `open` (which opens `fifo` in some way) and fails when it has not returned
// within seconds; a stuck open is then freed by opening the FIFO's other end.
template <typename T>
T withinSeconds(const std::string& fifo, std::function<T()> open) {
  // The future returned by std::async waits for its task even when destroyed, so a blocked open
  // would hang the whole run and not just fail this test.
  auto result = std::async(std::launch::async, open);
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "opening " << fifo << " blocked";
    // On Linux, opening a FIFO with O_RDWR does not block and supplies both ends at once, so it
    // releases a stuck reader as well as a stuck writer.
    File other(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  return result.get();
}

// What a package or configuration file might be in place of a regular file.
struct NotRegular {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* error;  // after "open <path>: "
};

// Without this googletest would print the parameter as raw bytes in its messages.
void PrintTo(const NotRegular& c, std::ostream* os) { *os << c.name; }

class OpenRegularRefuses : public FiletoolTest, public ::testing::WithParamInterface<NotRegular> {};

TEST_P(OpenRegularRefuses, ForReadingAndWritingWithoutBlockingOrChange) {
  const fs::path p = dir_ / "file";
  GetParam().make(p);
  const std::string want = "open " + p.string() + ": " + GetParam().error;
  // symlink_status does not follow links, so the comparison at the end also notices a link that
  // was replaced by something else.
  const auto before = fs::symlink_status(p).type();

  auto [f, err] = withinSeconds<std::pair<File, Error>>(p, [&] { return OpenRegular(p); });
  EXPECT_EQ(err, Error(want));
  EXPECT_FALSE(f.valid());
  auto [text, readErr] = withinSeconds<std::pair<std::string, Error>>(p, [&] { return ReadFile(p); });
  EXPECT_EQ(readErr, Error(want));
  EXPECT_EQ(text, "");
  auto [w, writeErr] =
      withinSeconds<std::pair<File, Error>>(p, [&] { return OpenRegular(p, O_WRONLY | O_APPEND | O_CREAT, 0600); });
  // A bare non-blocking open for writing would fail with ENXIO on a FIFO without a reader and with
  // EISDIR on a directory. The caller must still see the same text as for reading.
  EXPECT_EQ(writeErr, Error(want));
  FileText r = withinSeconds<FileText>(p, [&] { return ReadRegular(p, 10); });
  EXPECT_TRUE(r.notRegular);
  EXPECT_FALSE(r.ok());
  // ReadRegular gives the bare reason, without the path and without the kind of file that
  // OpenRegular adds in brackets.
  EXPECT_EQ(r.Reason(), "not a regular file");
  EXPECT_EQ(fs::symlink_status(p).type(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenRegularRefuses,
    ::testing::Values(
        NotRegular{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   "not a regular file (a FIFO)"},
        NotRegular{"Directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file (a directory)"},
        NotRegular{"LinkToCharDevice", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
                   "not a regular file (a character device)"},
        NotRegular{"Socket",
                   [](const fs::path& p) {
                     File s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                     sockaddr_un a{};
                     a.sun_family = AF_UNIX;
                     // Strictly less, because sun_path also has to hold the terminating zero that
                     // strcpy writes.
                     ASSERT_LT(p.string().size(), sizeof a.sun_path);
                     std::strcpy(a.sun_path, p.c_str());
                     // The bind creates the socket's entry in the file system. It stays there
                     // after s closes the descriptor, so the test still finds a socket at p.
                     ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                   },
                   "not a regular file (a socket)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FiletoolTest, MissingFileIsTheOpenError) {
  const std::string p = (dir_ / "missing").string();
  EXPECT_EQ(OpenRegular(p).second, Error("open " + p + ": No such file or directory"));
  EXPECT_EQ(ReadFile(p), std::make_pair(std::string(), Error("open " + p + ": No such file or directory")));
  EXPECT_FALSE(fs::exists(p));
  // Created where the caller asks for it.
  auto [f, err] = OpenRegular(p, O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(FiletoolTest, OpenRegularHandsBackABlockingDescriptorClosedOnExec) {
  std::ofstream("f") << "x";
  fs::create_symlink("f", "link");
  for (const char* p : {"f", "link"}) {
    auto [f, err] = OpenRegular(p, O_RDWR);
    ASSERT_FALSE(err) << err;
    // One comparison checks two things: the access mode is O_RDWR and O_NONBLOCK is off. Left on,
    // that flag could make later reads fail with EAGAIN on files that honour it.
    EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDWR) << p;
    EXPECT_EQ(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << p;
  }
  EXPECT_EQ(testutil::ReadFile("f"), "x");  // never truncated
}

TEST_F(FiletoolTest, ReadFileReadsWholeFiles) {
  std::string big(3u << 20, '\0');
  // The pattern repeats after 251 bytes, which divides no power of two, so blocks that are
  // swapped, lost or read twice change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::ofstream("big", std::ios::binary) << big;
  std::ofstream("empty").flush();
  EXPECT_TRUE(ReadFile("big").first == big);
  EXPECT_EQ(ReadFile("empty"), std::make_pair(std::string(), Error()));
  // A size of 0 is only a hint: /proc files say 0 and hold more.
  auto [maps, err] = ReadFile("/proc/self/maps");
  EXPECT_FALSE(err) << err;
  EXPECT_NE(maps.find("[stack]"), std::string::npos);
}

TEST_F(FiletoolTest, ReadRegularHoldsToItsLimit) {
  std::ofstream("ten") << "0123456789";
  struct Case {
    long long limit;
    bool tooLarge;
  };
  // The limit is inclusive: the ten bytes pass at 10 and 11 and are refused at 9. A limit of 0 is
  // a real limit and does not mean "no limit".
  for (const Case c : {Case{10, false}, Case{11, false}, Case{9, true}, Case{0, true}}) {
    FileText r = ReadRegular("ten", c.limit);
    EXPECT_EQ(r.tooLarge, c.tooLarge) << c.limit;
    EXPECT_EQ(r.ok(), !c.tooLarge) << c.limit;
    EXPECT_EQ(r.text, c.tooLarge ? "" : "0123456789") << c.limit;  // a refused file is not read
    EXPECT_EQ(r.size, 10) << c.limit;
  }
  EXPECT_EQ(ReadRegular("ten", 9).Reason(), "more than the 9 bytes allowed");
  // /proc files say 0 bytes: the limit holds for what is read.
  FileText maps = ReadRegular("/proc/self/maps", 16);
  // The reported size of 0 is below 16, so the refusal has to come from counting the bytes while
  // reading, and what was read by then is dropped.
  EXPECT_TRUE(maps.tooLarge);
  EXPECT_EQ(maps.text, "");
  EXPECT_FALSE(ReadRegular("/proc/self/maps").tooLarge);

  FileText missing = ReadRegular("none");
  EXPECT_TRUE(missing.missing());
  EXPECT_EQ(missing.Reason(), "No such file or directory");
  // With O_NOFOLLOW a link is refused by the open.
  fs::create_symlink("ten", "link");
  EXPECT_EQ(ReadRegular("link", kNoLimit, O_RDONLY | O_NOFOLLOW).errnum, ELOOP);
  EXPECT_EQ(ReadRegular("link").text, "0123456789");
}

TEST_F(FiletoolTest, ReadChunksHandsOverBlocksUntilTheReceiverStops) {
  std::ofstream("f") << std::string(10, 'a') << std::string(10, 'b') << "c";
  auto [f, err] = OpenRegular("f");
  ASSERT_FALSE(err) << err;
  char buf[10];
  std::vector<std::string> blocks;
  EXPECT_FALSE(ReadChunks(f.fd(), buf, "f", [&](std::string_view b) {
    // Kept as a copy, since one buffer serves for all blocks. The 21 bytes arrive as 10, 10 and 1.
    blocks.emplace_back(b);
    return Error();
  }));
  EXPECT_EQ(blocks, (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), "c"}));

  auto [g, gErr] = OpenRegular("f");
  ASSERT_FALSE(gErr) << gErr;
  int calls = 0;
  // The receiver fails on its second call. Its error must come back unchanged, with no path added,
  // and the last block is not delivered.
  EXPECT_EQ(ReadChunks(g.fd(), buf, "f", [&](std::string_view) { return ++calls == 2 ? Error("full") : Error(); }),
            Error("full"));
  EXPECT_EQ(calls, 2);

  File mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadChunks(mem.fd(), buf, "/proc/self/mem", [](std::string_view) { return Error(); }),
            Error("read /proc/self/mem: Input/output error"));
}

TEST(ReadFile, ReadErrorNamesTheFile) {
  // A regular file in /proc whose first page cannot be read.
  EXPECT_EQ(ReadFile("/proc/self/mem"), std::make_pair(std::string(), Error("read /proc/self/mem: Input/output error")));
}

TEST(SysError, NamesOperationPathAndReason) {
  EXPECT_EQ(SysError("open", "/x y", ENOENT), Error("open /x y: No such file or directory"));
  EXPECT_EQ(SysError("write", "stdout", EPIPE), Error("write stdout: Broken pipe"));
  EXPECT_EQ(SysError("setenv", ENOMEM), Error("setenv: Cannot allocate memory"));  // a call on no path
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
}

TEST(WriteAll, ErrorFormNamesTheFile) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(WriteAll(full.fd(), "x", "/dev/full"), Error("write /dev/full: No space left on device"));
  File null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(null.fd(), std::string(1 << 20, 'x'), "/dev/null"), Error());
}

// Pieces of every size against a small buffer: below, at and above its capacity,
// and runs that fill it exactly.
TEST_F(FiletoolTest, BufferedWriterWritesEverythingInOrder) {
  // With room for 8 bytes, 3 + 5 fills the buffer exactly, 9 and 100 exceed it in one piece, and 7
  // + 1 twice fills it twice before a piece of 20. The empty list checks a flush with nothing
  // written.
  const std::vector<std::vector<size_t>> cases = {
      {}, {1}, {8}, {9}, {3, 5, 8, 1, 7, 2, 16, 0, 4}, {7, 1, 7, 1, 20, 1}, {100}};
  int n = 0;
  for (const auto& sizes : cases) {
    const std::string path = "out" + std::to_string(n++);
    auto [f, err] = CreateFile("./" + path);
    ASSERT_FALSE(err) << err;
    std::string want;
    {
      BufferedWriter w(f.fd(), path, 8);
      for (size_t size : sizes) {
        std::string piece;
        // The alphabet continues across pieces: after 3 bytes the next piece starts with 'd', so
        // pieces written out of order are noticed.
        for (size_t i = 0; i < size; ++i) piece += static_cast<char>('a' + (want.size() + i) % 26);
        w.Write(piece);
        want += piece;
      }
      EXPECT_FALSE(w.error());
      EXPECT_EQ(w.Flush(), Error());
    }
    EXPECT_EQ(testutil::ReadFile(path), want) << path;
  }
}

TEST_F(FiletoolTest, BufferedWriterKeepsItsFirstError) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  BufferedWriter w(full.fd(), "the inventory", 4);
  w.Write("abc");
  EXPECT_FALSE(w.error());  // still in the buffer
  // 3 + 5 bytes do not fit into 4, so this call has to write to the device and meets the error.
  w.Write("defgh");
  const Error want("write the inventory: No space left on device");
  EXPECT_EQ(w.error(), want);

  // The same descriptor number now writes to a regular file: nothing more reaches it.
  File ok(::open("later", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // If the number still led to /dev/full, later writes would fail anyway, and the test could not
  // tell a writer that stopped from one that kept trying.
  ASSERT_GE(::dup3(ok.fd(), full.fd(), O_CLOEXEC), 0);
  w.Write("ijklmnopq");
  w.Write("r");
  EXPECT_EQ(w.Flush(), want);
  EXPECT_EQ(w.Flush(), want);
  EXPECT_EQ(testutil::ReadFile("later"), "");
}

}  // namespace
// Each closed standard stream, in every combination, is opened on /dev/null
// and the ones left open are kept; the next open then gets a descriptor above 2.
TEST(OpenClosedStandardStreams, FillsEveryClosedOneWithDevNull) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  // Used as a bit mask in which bit n closes descriptor n: 5 is binary 101, so it closes 0 and 2
  // and keeps 1.
  for (int closed = 1; closed < 8; ++closed) {
    SCOPED_TRACE(closed);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit status only: its streams are the subject.
      // Each kept stream is a pipe of its own, so it cannot pass for /dev/null.
      struct stat before[3] {};
      for (int fd = 0; fd <= 2; ++fd) {
        int p[2];
        // Standard input gets the read end of its pipe, the other two get write ends. _exit is
        // used throughout so that the child neither flushes stdio buffers copied from the parent
        // nor runs its exit handlers.
        if (::pipe(p) != 0 || ::dup2(p[fd == 0 ? 0 : 1], fd) != fd) ::_exit(10);
        if (::fstat(fd, &before[fd]) != 0) ::_exit(11);
      }
      for (int fd = 0; fd <= 2; ++fd) {
        if (closed & (1 << fd)) ::close(fd);
      }
      if (!OpenClosedStandardStreams()) ::_exit(12);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) ::_exit(20 + fd);
        const bool isNull = S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        // The tens digit of the status tells what went wrong and the last digit which stream: 32
        // means descriptor 2 was closed and is not /dev/null now, 41 means descriptor 1 was kept
        // but replaced.
        if ((closed & (1 << fd)) && !isNull) ::_exit(30 + fd);
        if (!(closed & (1 << fd)) && st.st_ino != before[fd].st_ino) ::_exit(40 + fd);
      }
      // open returns the lowest free number, so a result of 0, 1 or 2 would mean that a standard
      // stream was still closed.
      const int next = ::open("/proc/self/exe", O_RDONLY);
      ::_exit(next > 2 ? 0 : 50);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace orvex::filetool
