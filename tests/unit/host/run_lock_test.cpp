#include "host/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testutil.h"

extern char** environ;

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

// The lock goes with the run's processes, not with the installer alone: a holder
// killed outright leaves it to the children it started, and the next run says so.
TEST(RunLockTest, ChildrenOfAnEndedRunKeepTheLock) {
  testutil::TempDir dir;
  const std::string path = (dir / "orvex-installer.lock").string();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    int ignored = 0;
    if (TakeRunLock(path, ignored)) ::_exit(2);
    pid_t child = 0;
    char sleep[] = "sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(3);
    (void)!::write(pipeFds[1], &child, sizeof child);
    ::_exit(0);  // no clean-up: as if killed
  }
  ::close(pipeFds[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(pipeFds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipeFds[0]);
  const std::string ended = "another orvex-installer is running (processes of run " + std::to_string(run) +
                            ", which has ended, still hold the lock)";

  // Ended but not yet reaped by its parent, then reaped: ended both times.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOWAIT), 0);
  int holder = -1;
  Error held = TakeRunLock(path, holder);
  EXPECT_EQ(holder, run);
  EXPECT_EQ(held.message(), ended);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  held = TakeRunLock(path, holder);
  EXPECT_EQ(holder, run);
  EXPECT_EQ(held.message(), ended);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // The lock is free once the last process of the run has ended.
  Error free = held;
  for (int i = 0; i < 2000 && free; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    free = TakeRunLock(path, holder);
  }
  EXPECT_FALSE(free) << free.message();
}

}  // namespace
}  // namespace orvex::ostool
