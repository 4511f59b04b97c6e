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

}  // namespace
}  // namespace orvex::ostool
