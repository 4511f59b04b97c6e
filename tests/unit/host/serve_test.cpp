#include "host/serve.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture.h"
#include "host/status_line.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "host/spawn.h"

namespace orvex::ostool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Context::Clock;
using testutil::FdRedirect;
using testutil::plainLines;
using testutil::TempDir;

// BashEasy as the command runner, telling the test when the command has ended.
struct TrackedRunner {
  // Shared with the runner's lambda: the promise must outlive this object if a test returns early
  // while the command still runs.
  std::shared_ptr<std::promise<ExecResult>> ended = std::make_shared<std::promise<ExecResult>>();
  // Made from ended, so it has to be declared after it. A shared_future can be asked repeatedly,
  // as the methods below do.
  std::shared_future<ExecResult> result = ended->get_future().share();

  // Good for one run: a second set_value on the same promise would throw.
  ShellRunner runner() const {
    return [p = ended](const Context& ctx, std::string_view cmd) {
      ExecResult r = BashEasy(ctx, cmd);
      p->set_value(r);
      return r;
    };
  }
  bool running() const { return result.wait_for(0s) == std::future_status::timeout; }
  bool waitEnd() const { return result.wait_for(30s) == std::future_status::ready; }
};

// Answers from a script; records when each check ran and the context it got.
class ScriptedChecker : public LivenessChecker {
 public:
  // The answer gets the number of the check, counted from 1.
  explicit ScriptedChecker(std::function<bool(int)> answer) : answer_(std::move(answer)) {}
  bool LivenessCheck(const Context& ctx) override {
    auto start = Clock::now();
    int n;
    {
      // Held only for the records: answer_ may sleep or wake another thread, and calls() must not
      // block meanwhile.
      std::lock_guard lock(mu_);
      n = static_cast<int>(starts_.size()) + 1;
      starts_.push_back(start);
      deadlines_.push_back(ctx.Deadline());
    }
    bool up = answer_(n);
    std::lock_guard lock(mu_);
    ends_.push_back(Clock::now());
    return up;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(starts_.size());
  }
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<Clock::time_point> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::optional<Clock::time_point> deadline(size_t i) const {
    std::lock_guard lock(mu_);
    return deadlines_.at(i);
  }

 private:
  std::function<bool(int)> answer_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> starts_, ends_;
  std::vector<std::optional<Clock::time_point>> deadlines_;
};

// A check that fails with the database client's words until its run number `upAt`.
std::string failingLogin(const fs::path& counter, int upAt) {
  // Each check is a new shell, so the run count lives in a file: a missing file reads as 0, and
  // the count goes up by one and is written back. Below upAt the error goes to stderr and the
  // check exits 1. With upAt 200, runs 1 to 199 fail and run 200 passes; 1000000 is out of reach
  // within the tests' deadlines.
  return "n=$(cat " + ShellQuote(counter.string()) + " 2>/dev/null || echo 0); n=$((n+1)); echo $n >" +
         ShellQuote(counter.string()) + "; [ $n -ge " + std::to_string(upAt) +
         " ] || { echo 'ERROR 2003 (HY000): no route to mysqlhost' >&2; exit 1; }";
}

// The parts show up in the messages: "mysql" leads, "login to db-mysql-0" follows "no" or "waiting
// for a", and the command is offered after "next:".
WaitAbout loginWait() {
  return {"mysql", "login to db-mysql-0", {"kubectl -n orvex-system describe pod db-mysql-0"}};
}

class ServeTest : public testing::Test {
 protected:
  TempDir dir;
  FdRedirect err{2, dir / "stderr"};

  // What a wait for a login that keeps failing prints off a terminal, reporting
  // every `every` until `bound`, with a check every 20 ms; `waited` gets how long
  // the wait took.
  std::string loginReportsOffATerminal(std::chrono::milliseconds every, std::chrono::milliseconds bound,
                                       double* waited = nullptr) {
    FdRedirect out{1, dir / "stdout"};
    CmdChecker checker(failingLogin(dir / "logins", 1000000));
    checker.about = loginWait();
    checker.about.reportEvery = every;
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    const auto start = Clock::now();
    (void)Serve(ctx, "true", BashEasy, &checker, 20ms);
    if (waited) *waited = std::chrono::duration<double>(Clock::now() - start).count();
    cancel();
    return out.text();
  }
};

// The checker would say yes and the first tick is 60 s away, so an error within 30 s can come from
// the command's failure alone.
TEST_F(ServeTest, FailingCommandEndsTheWaitAtOnceWithoutAnyCheck) {
  TrackedRunner cmd;
  ScriptedChecker checker([](int) { return true; });
  auto start = Clock::now();
  Error e = Serve(Context::Background(), "exit 1", cmd.runner(), &checker, 60s);
  EXPECT_LT(Clock::now() - start, 30s);  // not one period
  EXPECT_EQ(e, Error("context canceled"));
  EXPECT_EQ(checker.calls(), 0);
  // The failure's lines are out before the wait ends: the caller may exit at once.
  EXPECT_EQ(plainLines(err.text()), (std::vector<std::string>{"bash -c exit 1", "exit status 1", "exit 1"}));
}

// The runner names a shell that is not in $PATH: this ends the wait as a bad exit does, with code
// -1 in place of an exit status.
TEST_F(ServeTest, CommandThatCannotStartFailsTheWait) {
  ScriptedChecker checker([](int) { return true; });
  auto missing = [](const Context& ctx, std::string_view cmd) {
    return shell(ctx, "orvex-no-such-shell", cmd, InStream::None(), OutStream::None(), OutStream::None());
  };
  EXPECT_EQ(Serve(Context::Background(), "true", missing, &checker, 60s), Error(kCanceled));
  EXPECT_EQ(plainLines(err.text()),
            (std::vector<std::string>{"orvex-no-such-shell -c true",
                                      "exec: \"orvex-no-such-shell\": executable file not found in $PATH",
                                      "exit -1"}));
  EXPECT_EQ(checker.calls(), 0);
}

// The command succeeds at once, which by itself does not end the wait: here only the deadline can,
// as each check says no.
TEST_F(ServeTest, CheckerNeverUpEndsAtTheCallersDeadline) {
  TrackedRunner cmd;
  ScriptedChecker checker([](int) { return false; });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  Error e = Serve(ctx, "true", cmd.runner(), &checker, 200ms);
  EXPECT_EQ(e, Error("context deadline exceeded"));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  // Ticks at 200, 400, 600, 800 ms, and perhaps the one that meets the deadline;
  // a loaded machine may lose some, never add any.
  EXPECT_GE(checker.calls(), 2);
  EXPECT_LE(checker.calls(), 5);
  EXPECT_EQ(checker.deadline(0), ctx.Deadline());  // not bounded further
  ASSERT_TRUE(cmd.waitEnd());
  EXPECT_EQ(cmd.result.get().code, 0);
}

TEST_F(ServeTest, WaitingWithoutDeadlineIsBoundedByTheDefault) {
  TrackedRunner cmd;
  ScriptedChecker checker([](int) { return true; });
  auto start = Clock::now();
  Error e = Serve(Context::Background(), "true", cmd.runner(), &checker, 100ms);
  EXPECT_TRUE(e.ok()) << e;
  ASSERT_EQ(checker.calls(), 1);
  EXPECT_GE(checker.starts()[0] - start, 100ms);  // no check at once
  auto deadline = checker.deadline(0);
  ASSERT_TRUE(deadline.has_value());
  // The default deadline is set somewhere between the call and the first check, so it must lie
  // between those two moments plus the default number of seconds.
  EXPECT_GE(*deadline, start + std::chrono::seconds(kLivenessCheckDefaultTimeoutSecond));
  EXPECT_LE(*deadline, checker.starts()[0] + std::chrono::seconds(kLivenessCheckDefaultTimeoutSecond));
  ASSERT_TRUE(cmd.waitEnd());
}

// The command makes the marker file and turns into a sleep, so a check can pass while it runs.
// With exec the shell is replaced by sleep, so the kill hits the sleep itself and leaves no
// process behind.
TEST_F(ServeTest, UpWhileTheCommandStillRuns) {
  const std::string marker = ShellQuote((dir / "up").string());
  TrackedRunner cmd;
  CmdChecker checker("test -e " + marker);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error e = Serve(ctx, "touch " + marker + " && exec sleep 600", cmd.runner(), &checker, 100ms);
  EXPECT_TRUE(e.ok()) << e;
  EXPECT_TRUE(cmd.running());  // Serve never stops the command

  cancel();  // the command's context ends with its parent
  ASSERT_TRUE(cmd.waitEnd());
  EXPECT_EQ(cmd.result.get().err, Error("signal: killed"));
  // TrackedRunner fulfils its promise before the runner returns, and the failure lines are written
  // after that, so waitEnd alone does not prove they are there.
  ASSERT_TRUE(err.waitFor([](const std::string& t) { return t.find("exit -1\n") != std::string::npos; }));
  auto lines = plainLines(err.text());
  // Command echo, at least one check echo, two failure lines. More checks may come in between,
  // hence the last two are indexed from the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "bash -c touch " + marker + " && exec sleep 600");
  EXPECT_EQ(lines[1], "bash -c test -e " + marker);  // the check echoes too
  EXPECT_EQ(lines[lines.size() - 2], "signal: killed");
  EXPECT_EQ(lines.back(), "exit -1");
}

TEST_F(ServeTest, AbsentCheckerSucceedsAtOnce) {
  TrackedRunner cmd;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error e = Serve(ctx, "exec sleep 600", cmd.runner(), nullptr, 60s);
  EXPECT_TRUE(e.ok()) << e;
  EXPECT_TRUE(cmd.running());
  cancel();
  ASSERT_TRUE(cmd.waitEnd());
}

TEST_F(ServeTest, CallerCancellingEndsTheWaitAndTheCommand) {
  TrackedRunner cmd;
  std::promise<void> checked;
  ScriptedChecker checker([&checked](int n) {
    // A promise can be set only once, so later checks must leave it alone.
    if (n == 1) checked.set_value();
    return false;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Once the wait is under way: the first check has begun.
  std::thread canceller([done = checked.get_future(), cancel = cancel]() mutable {
    done.wait();
    cancel();
  });
  Error e = Serve(ctx, "exec sleep 600", cmd.runner(), &checker, 50ms);
  canceller.join();
  EXPECT_EQ(e, Error(kCanceled));
  EXPECT_GE(checker.calls(), 1);
  ASSERT_TRUE(cmd.waitEnd());
  EXPECT_EQ(cmd.result.get().code, -1);
  ASSERT_TRUE(err.waitFor([](const std::string& t) { return t.find("exit -1\n") != std::string::npos; }));
}

// A check that overruns two periods: one held tick runs the next check straight
// after it; the ticks missed beyond that are dropped, so the third waits for the grid.
TEST_F(ServeTest, SlowCheckHoldsAtMostOneTick) {
  // In ms from the start: check 1 runs from 300 to 1050, as 300 * 5 / 2 = 750. The ticks at 600
  // and 900 fall inside it; one is held, the other dropped. Check 2 starts at 1050 and check 3 at
  // 1200, the next grid point.
  constexpr auto p = 300ms;
  TrackedRunner cmd;
  ScriptedChecker checker([&](int n) {
    if (n == 1) std::this_thread::sleep_for(p * 5 / 2);
    return n == 3;
  });
  auto start = Clock::now();
  Error e = Serve(Context::Background(), "true", cmd.runner(), &checker, p);
  EXPECT_TRUE(e.ok()) << e;
  auto s = checker.starts();
  auto f = checker.ends();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_GE(s[0] - start, p);
  EXPECT_LT(s[1] - f[0], p / 4);      // the held tick, at once
  EXPECT_GE(s[2] - f[1], p / 5);      // the next grid point (4p), not at once
  EXPECT_LE(s[2] - start, 4 * p + p / 2);
  ASSERT_TRUE(cmd.waitEnd());
}

TEST_F(ServeTest, NilContextIsRefused) {
  ScriptedChecker checker([](int) { return true; });
  EXPECT_EQ(Serve(Context(), "true", BashConsole, &checker), Error("nil Context"));
  EXPECT_EQ(checker.calls(), 0);
}

TEST(StartInBackgroundTest, RunsWithTheArgumentsInOrder) {
  std::promise<std::string> got;
  StartInBackground([&got](int a, const std::string& b, std::string c) { got.set_value(std::to_string(a) + b + c); }, 1,
         std::string("two"), "three");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "1twothree");
}

class StartInBackgroundOutputTest : public testing::Test {
 protected:
  TempDir dir;
  FdRedirect out{1, dir / "stdout"};
};

TEST_F(StartInBackgroundOutputTest, FailureIsCaughtAndACutTraceWritten) {
  StartInBackground([] { throw std::runtime_error("boom-value-Gq"); });
  // The trace comes from the background; a newline at the end is taken as the sign that it is
  // complete.
  ASSERT_TRUE(out.waitFor([](const std::string& t) { return !t.empty() && t.back() == '\n'; }));
  std::this_thread::sleep_for(50ms);  // nothing more may follow
  std::string text = out.text();
  out.restore();
  EXPECT_LE(text.size(), 2049u);
  EXPECT_EQ(text.rfind(" 0# ", 0), 0u) << text;  // frame 0 first
  EXPECT_EQ(text.find("boom-value-Gq"), std::string::npos);
}

// Recurses to depth 0 and writes the trace there, so the stack holds depth + 1 of these frames.
// The addition after the call also rules out a tail call, which would reuse one frame.
[[gnu::noinline]] int deepTrace(int depth) {
  volatile int keep = depth;  // read after the call: every level keeps its frame
  if (depth == 0) {
    detail::writeCutTrace();
    return 0;
  }
  return deepTrace(depth - 1) + keep;
}

TEST_F(StartInBackgroundOutputTest, LongTraceIsCutAt2048Bytes) {
  // 81 frames of this function: about 26 bytes for each are enough to pass 2048 and reach the cut.
  deepTrace(80);
  std::string text = out.text();
  out.restore();
  ASSERT_EQ(text.size(), 2049u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind(" 0# ", 0), 0u);
}

// Frames are named with their source lines, by lookups the child registry
// started: one per loaded object, not one per frame.
TEST_F(StartInBackgroundOutputTest, TraceNamesFunctionsAndLinesThroughRegisteredChildren) {
  std::vector<pid_t> started;
  ObserveStarts([&](pid_t pid) { started.push_back(pid); });
  deepTrace(3);
  // The observer refers to a local vector, so it must be gone before the test returns.
  ObserveStarts(nullptr);
  std::string text = out.text();
  out.restore();
  EXPECT_EQ(text.rfind(" 0# ", 0), 0u) << text;
  EXPECT_NE(text.find("deepTrace(int)"), std::string::npos) << text;
  EXPECT_NE(text.find("serve_test.cpp:"), std::string::npos) << text;
  EXPECT_GE(started.size(), 1u);
  EXPECT_LE(started.size(), 8u);
}

TEST_F(StartInBackgroundOutputTest, EmptyFunctionStartsNothing) {
  StartInBackground(std::function<void()>());
  StartInBackground(ShellRunner(), Context::Background(), "true");
  std::this_thread::sleep_for(100ms);  // a trace, were one written, would be there by now
  std::string text = out.text();
  out.restore();
  EXPECT_EQ(text, "");  // calling an empty function would have failed and written a trace
}

TEST_F(ServeTest, APassedDeadlineSaysWhatWasAwaitedWhatTheCheckSaidAndWhatToRunNext) {
  CmdChecker checker(failingLogin(dir / "n", 1000000));
  checker.about = loginWait();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  Error e = Serve(ctx, "true", BashEasy, &checker, 100ms);
  cancel();
  // Equal though e carries hints and the other side has none: hints take no part in the
  // comparison.
  EXPECT_EQ(e, Error(kDeadlineExceeded));
  EXPECT_EQ(e.hints(), (std::vector<std::string>{"mysql: no login to db-mysql-0 within 1 s",
                                                  "last check: ERROR 2003 (HY000): no route to mysqlhost",
                                                  "next: kubectl -n orvex-system describe pod db-mysql-0"}));

  // A wait that says nothing of itself, or that ends otherwise, carries no hints.
  CmdChecker silent(failingLogin(dir / "m", 1000000));
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(Serve(ctx2, "true", BashEasy, &silent, 100ms).hints(), std::vector<std::string>{});
  cancel2();
  EXPECT_EQ(Serve(Context::Background(), "exit 3", BashEasy, &checker, 60s).hints(), std::vector<std::string>{});
}

TEST_F(ServeTest, OffATerminalALongWaitSaysSoAtMostOncePerPeriod) {
  double waited = 0;
  const std::string text = loginReportsOffATerminal(300ms, 2s, &waited);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 1u) << text;
  EXPECT_LE(static_cast<double>(lines.size()), waited / 0.3) << text;
  const std::regex still(
      R"(\S*\[I\]\S* \S*mysql: still waiting \(\d s of 2 s, \d+ checks? failed; last: ERROR 2003 \(HY000\): no route to mysqlhost\)\S*)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, still)) << l;
  // Nothing is redrawn into a file.
  EXPECT_EQ(err.text().find('\r'), std::string::npos);
}

// Reported after every check, the count reads as English from the first.
TEST_F(ServeTest, OffATerminalTheFailedCountAgreesWithItsNoun) {
  const std::string text = loginReportsOffATerminal(0ms, 500ms);
  EXPECT_NE(text.find(", 1 check failed; last: "), std::string::npos) << text;
  EXPECT_NE(text.find(", 2 checks failed; last: "), std::string::npos) << text;
}

// On a terminal: one live line, the repeated check's echo folded into it.
TEST_F(ServeTest, OnATerminalTwoHundredFailedChecksLeaveAFewLinesOnScreen) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string screen;
  // Reads all along, since a full terminal buffer would block the writers. On Linux the read fails
  // once no descriptor for the slave side is open, and that ends the loop.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<size_t>(n));
  });
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  status::Enable(true);
  CmdChecker checker(failingLogin(dir / "n", 200));
  checker.about = loginWait();
  Error e = Serve(Context::Background(), "true", BashEasy, &checker, 1ms);
  status::Enable(false);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(slave);
  // Must come after both slave descriptors, slave and the copy on 2, are gone, or the reader would
  // wait for ever. Only after the join may screen be read here.
  reader.join();
  ::close(master);

  EXPECT_FALSE(e) << e;
  // Echoed one by one, 200 checks would leave at least 200 lines.
  EXPECT_LE(std::count(screen.begin(), screen.end(), '\n'), 3) << screen;
  EXPECT_NE(screen.find("mysql: waiting for a login to db-mysql-0, check "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" failed (ERROR 2003 (HY000): no route to mysqlhost), "), std::string::npos) << screen;
  // The live line is wiped once the wait is over.
  EXPECT_TRUE(screen.ends_with("\r\033[K")) << screen;
}

}  // namespace
}  // namespace orvex::ostool
