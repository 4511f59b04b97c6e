#include "host/filetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::filetool {
namespace {

namespace fs = std::filesystem;

// Each test runs inside a fresh temp dir with umask 022; both are put back after.
class FiletoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvex-filetool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    EXPECT_EQ(::fchdir(cwd_), 0);
    ::close(cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  int cwd_ = -1;
  mode_t umask_ = 0;
};

TEST_F(FiletoolTest, CreateFileOfABareNameIsAnInvalidPath) {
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
  ASSERT_EQ(::lseek(file.fd(), 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(file.fd(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(FiletoolTest, CreateFileEmptiesAnExistingFile) {
  const fs::path p = dir_ / "sub/values.yaml";
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "old content\n";

  auto [file, err] = CreateFile(p.string());
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(slurp(p), "");
}

TEST_F(FiletoolTest, CreateFileReportsTheFirstFailureAndCreatesNothingAfterIt) {
  std::ofstream(dir_ / "f") << "a file";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    std::string path, want;
  };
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
  EXPECT_EQ(slurp(dir_ / "f"), "a file");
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
  EXPECT_FALSE(MkdirAll("d/x//y/", 0700));
  EXPECT_EQ(modeOf(dir_ / "d/x"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "d/x/y"), 0700u);
  EXPECT_EQ(MkdirAll("f", 0700), Error("mkdir f: Not a directory"));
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
  EXPECT_FALSE(a.Close());

  int fdC = -1;
  {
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
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes arrived";
}

TEST(WriteAll, ReportsTheErrorOfTheFailedWrite) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(WriteAll(full.fd(), "x"), ENOSPC);
  File readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(readOnly.fd(), "x"), EBADF);
  EXPECT_EQ(WriteAll(readOnly.fd(), ""), 0);  // nothing to write: no call at all
}

}  // namespace
}  // namespace orvex::filetool
