#include "host/run_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testutil.h"

namespace orvex::ostool {
namespace {

// flock belongs to the open file description, so a second take in this very
// process meets the first one as another run would.
TEST(RunLockTest, SecondTakeNamesTheHolder) {
  testutil::TempDir dir;
  const std::string path = (dir / "lock" / "orvex-installer.lock").string();
  int holder = -1;
  ASSERT_FALSE(TakeRunLock(path, holder));  // makes the missing directory
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(testutil::ReadFile(path), std::to_string(::getpid()) + "\n");

  Error again = TakeRunLock(path, holder);
  ASSERT_TRUE(again);
  EXPECT_EQ(holder, ::getpid());
  EXPECT_EQ(again.message(), "another orvex-installer is running (pid " + std::to_string(::getpid()) + ")");
}

TEST(RunLockTest, RefusesWhatIsNoRegularFile) {
  testutil::TempDir dir;
  const std::string path = (dir / "orvex-installer.lock").string();
  std::filesystem::create_directory(path);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& p : {path, (dir / "fifo").string()}) {
    int holder = -1;
    Error err = TakeRunLock(p, holder);
    ASSERT_TRUE(err) << p;
    EXPECT_NE(err.message().find("not a regular file"), std::string::npos) << err.message();
    EXPECT_EQ(holder, 0);
  }
}

// A lock file with a second name (planted as a hard link of some other file)
// or of another owner is refused, named, and left as it was.
TEST(RunLockTest, RefusesALinkedOrForeignLockFile) {
  testutil::TempDir dir;
  const std::string path = (dir / "orvex-installer.lock").string();
  testutil::WriteFile(path, "precious\n");
  ASSERT_EQ(::link(path.c_str(), (dir / "other-name").c_str()), 0);
  int holder = -1;
  Error err = TakeRunLock(path, holder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "run lock " + path + " has 2 names (hard links); remove it if no install runs");
  EXPECT_EQ(testutil::ReadFile(path), "precious\n");

  ASSERT_EQ(::unlink((dir / "other-name").c_str()), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  err = TakeRunLock(path, holder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "run lock " + path + " is not owned by root; remove it if no install runs");
  EXPECT_EQ(testutil::ReadFile(path), "precious\n");
}

}  // namespace
}  // namespace orvex::ostool
