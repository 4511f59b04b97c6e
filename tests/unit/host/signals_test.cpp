#include "host/signals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "capture.h"
#include "testutil.h"
#include "host/context.h"
#include "host/exit.h"
#include "host/quoting.h"
#include "host/shell.h"

namespace orvex::ostool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

// The pids a command wrote to `file`, once it holds `count` of them.
std::vector<pid_t> waitForPids(const fs::path& file, size_t count) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A child that may be killed by the signals the installer sends.
class DefaultTerm {
 public:
  DefaultTerm() : saved_(std::signal(SIGTERM, SIG_DFL)) {}
  ~DefaultTerm() { std::signal(SIGTERM, saved_); }

 private:
  void (*saved_)(int);
};

TEST(SignalsTest, NamesAreTheConventionalOnes) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(SignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

TEST(SignalsTest, DescendantsAreChildrenAndTheirChildrenButNotOthers) {
  DefaultTerm term;
  TempDir dir;
  const fs::path pids = dir / "pids";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return BashEasy(ctx, "sleep 600 & echo $$ $! > " + ShellQuote(pids.string()) + "; wait");
  });
  const std::vector<pid_t> ours = waitForPids(pids, 2);
  ASSERT_EQ(ours.size(), 2u);
  std::vector<pid_t> found = Descendants(::getpid());
  for (pid_t p : ours) EXPECT_NE(std::find(found.begin(), found.end(), p), found.end()) << p;
  EXPECT_EQ(std::find(found.begin(), found.end(), ::getpid()), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), ::getppid()), found.end());
  // Below the shell: the sleeper alone.
  EXPECT_EQ(Descendants(ours[0]), std::vector<pid_t>{ours[1]});

  cancel();
  run.get();
  ::kill(ours[1], SIGKILL);
}

// What a signal does to the run, short of the exit: every context ends, no child
// starts any more, and the whole tree goes, a process that ignores SIGTERM and an
// orphan in a session of its own included. In a child process: the interruption
// cannot be undone.
[[noreturn]] void interruptARunningTree() {
  auto require = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::_Exit(1);
    }
  };
  std::signal(SIGTERM, SIG_DFL);
  require(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "subreaper");
  TempDir dir;
  const std::string pids = ShellQuote((dir / "pids").string());
  auto [waiting, cancelWaiting] = WithTimeout(Context::Background(), 1h);
  auto waiter = std::async(std::launch::async, [ctx = waiting] { ctx.Wait(); });
  auto run = std::async(std::launch::async, [&] {
    return BashString(Context::Background(), "trap '' TERM; (setsid sleep 600 & echo $! >> " + pids +
                                                 "); sleep 600 & echo $$ $! >> " + pids + "; wait");
  });
  const std::vector<pid_t> started = waitForPids(dir / "pids", 3);
  require(started.size() == 3, "the tree started");

  Interrupt();
  EndDescendants(200ms);

  require(run.wait_for(30s) == std::future_status::ready, "the runner returned");
  require(run.get().code == -1, "the shell was killed");
  for (pid_t p : started) require(!running(p), "no process of the tree is left");
  require(Descendants(::getpid()).empty(), "no descendant is left");
  require(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, "the orphan was reaped");
  require(waiter.wait_for(30s) == std::future_status::ready, "a waiter woke");
  require(waiting.Err() == Error(kCanceled), "a context made before ended");
  require(Context::Background().Err() == Error(kCanceled), "the background context ended");
  require(WithCancel(Context::Background()).first.Done(), "a context made after is born ended");
  const fs::path marker = dir / "started";
  ExecResult late = BashEasy(Context::Background(), "touch " + ShellQuote(marker.string()));
  require(late.err == Error(kCanceled) && !fs::exists(marker), "nothing starts after");
  fs::remove_all(dir.path());
  std::_Exit(0);
}

TEST(SignalsDeathTest, InterruptionEndsContextsAndEveryDescendant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interruptARunningTree(), testing::ExitedWithCode(0), "");
}


// The one way out, whichever comes first: a signal, or the failure it caused (the
// main thread's Exit with the signal still pending), or a plain failure. Each
// descendant is gone before the process is, a loop that ignores TERM, INT and HUP
// included; a signal makes the status 128 + its number and prints its line. Run as
// a death test; the tree's pids go to `pidFile` for the test to look at after.
[[noreturn]] void exitWithARunningTree(int sig, const fs::path& pidFile) {
  InstallSignalHandling();
  const std::string pids = ShellQuote(pidFile.string());
  auto run = std::async(std::launch::async, [&] {
    return BashEasy(Context::Background(), "trap '' TERM INT HUP; (while :; do sleep 0.05; done) & echo $$ $! > " +
                                               pids + ".tmp; mv " + pids + ".tmp " + pids + "; wait");
  });
  if (waitForPids(pidFile, 2).size() != 2) std::_Exit(99);
  if (sig != 0) ::kill(::getpid(), sig);
  Exit(1);
}

TEST(SignalsDeathTest, ExitEndsEveryDescendantAndNamesTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    int status;
    testing::Matcher<const std::string&> stderrText;
  };
  const Case cases[] = {
      {0, 1, testing::Not(testing::HasSubstr("interrupted"))},
      {SIGINT, 128 + SIGINT, testing::HasSubstr("interrupted by SIGINT")},
      {SIGTERM, 128 + SIGTERM, testing::HasSubstr("interrupted by SIGTERM")},
      {SIGHUP, 128 + SIGHUP, testing::HasSubstr("interrupted by SIGHUP")},
  };
  // The death test's child runs this body again: a directory named after the
  // test's own process is the same in both.
  const bool inChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const fs::path dir = fs::path(testing::TempDir()) / ("orvex-exit-" + std::to_string(inChild ? ::getppid() : ::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(SignalName(c.sig));
    // Several tries: the signal thread and the main thread meet in either order.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const fs::path pids = dir / ("pids" + std::to_string(c.sig) + "-" + std::to_string(attempt));
      EXPECT_EXIT(exitWithARunningTree(c.sig, pids), testing::ExitedWithCode(c.status), c.stderrText);
      const std::vector<pid_t> tree = waitForPids(pids, 2);
      ASSERT_EQ(tree.size(), 2u);
      for (pid_t p : tree) EXPECT_FALSE(running(p)) << p;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvex::ostool
