/*
 * Starts real shells through the Bash functions and shell(), and checks the exit code, the error,
 * the captured text and the echo line on descriptor 2. The fixture sends descriptor 2 to a file,
 * so the echoes and whatever a child writes to a shared stderr can be read back as one text. Where
 * a run must be ended midway, a FIFO tells a second thread that the shell is running, and that
 * thread cancels the context. Limits of 30 s against sleeps of 600 s tell a run that ended from
 * one that waited, with room for a slow machine.
 */
#include "host/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "capture.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "testutil.h"

namespace orvex::ostool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Context::Clock;
using testutil::FdRedirect;
using testutil::plainLines;
using testutil::TempDir;

// The directory is declared first because the redirect's file lies in it; destruction in reverse
// order ends the redirect before the directory.
class ShellTest : public testing::Test {
 protected:
  TempDir dir;
  FdRedirect err{2, dir / "stderr"};
};

// Children inherit ignored signals (nohup, a script's background job), and a shell
// that ignores a signal cannot be killed by it: the cases below need the defaults.
class DefaultSignals {
 public:
  DefaultSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) saved_[i] = std::signal(kSignals[i], SIG_DFL);
  }
  ~DefaultSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) std::signal(kSignals[i], saved_[i]);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

 private:
  // SIGKILL has no entry, though a case below uses it: it can be neither ignored nor caught.
  static constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGUSR1};
  void (*saved_[std::size(kSignals)])(int) = {};
};

// A shell ended by a signal gives -1, which no exit status can be: those run from 0 to 255.
TEST_F(ShellTest, ExitCodesAndErrors) {
  DefaultSignals defaults;
  struct Case {
    const char* cmd;
    int code;
    const char* err;
  } cases[] = {
      {"true", 0, nullptr},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -INT $$", -1, "signal: interrupt"},
      {"kill -HUP $$", -1, "signal: hangup"},
      {"kill -USR1 $$", -1, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    ExecResult r = BashEasy(Context::Background(), c.cmd);
    EXPECT_EQ(r.code, c.code) << c.cmd;
    EXPECT_EQ(r.err, c.err ? Error(c.err) : Error()) << c.cmd;
  }
  StringResult s = BashString(Context::Background(), "echo out; echo err >&2; exit 4");
  EXPECT_EQ(s.code, 4);
  EXPECT_EQ(s.err, Error("exit status 4"));
  EXPECT_EQ(s.out, "out\n");
  EXPECT_EQ(s.errOut, "err\n");
}

TEST_F(ShellTest, EchoLineCarriesLocalTimeAndTheCommand) {
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  std::time_t before = std::time(nullptr);
  BashEasy(Context::Background(), "exit 0");
  std::time_t after = std::time(nullptr);
  std::string text = err.text();
  bool stamped = false;
  // The second may turn during the run, so each one from before to after is tried. The whole text
  // must match, so the echo is the only output.
  for (std::time_t t = before; t <= after; ++t) stamped |= text == stamp(t) + "bash -c exit 0\n";
  EXPECT_TRUE(stamped) << text;
}

TEST_F(ShellTest, StreamsGoWhereTold) {
  testutil::WriteFile(dir / "in", "hello\nworld\n");
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int errf = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ExecResult r = Bash(Context::Background(), "cat; echo oops >&2", InStream::Fd(in), OutStream::Fd(out),
                      OutStream::Fd(errf));
  ::close(in);
  ::close(out);
  ::close(errf);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testutil::ReadFile(dir / "out"), "hello\nworld\n");
  EXPECT_EQ(testutil::ReadFile(dir / "err"), "oops\n");

  // No stream: input ends at once, output is dropped.
  StringResult s = BashString(Context::Background(), "cat; echo done");
  EXPECT_EQ(s.out, "done\n");
  ExecResult quiet = Bash(Context::Background(), "echo dropped; echo dropped >&2", InStream::None(),
                          OutStream::None(), OutStream::None());
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(plainLines(err.text()).back(), "bash -c echo dropped; echo dropped >&2");
  // The echoed command does contain the word, but followed by ";" or " >&2"; right before a
  // newline it could only be the child's output.
  EXPECT_EQ(err.text().find("dropped\n"), std::string::npos);
}

TEST_F(ShellTest, ConsoleSharesOurOwnStreams) {
  testutil::WriteFile(dir / "stdin", "typed\n");
  {
    FdRedirect in(0, dir / "stdin", false);
    FdRedirect out(1, dir / "stdout");
    ExecResult r = BashConsole(Context::Background(), "read -r line; echo got-$line; echo con-err >&2");
    out.restore();
    in.restore();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(out.text(), "got-typed\n");
  }
  // Only the echo line bears a time stamp. The child's own con-err follows on the same descriptor,
  // so the first line alone is given to plainLines.
  auto lines = plainLines(err.text().substr(0, err.text().find('\n') + 1));
  EXPECT_EQ(lines, std::vector<std::string>{"bash -c read -r line; echo got-$line; echo con-err >&2"});
  EXPECT_NE(err.text().find("\ncon-err\n"), std::string::npos);
}

// Standard output sent to our descriptor 2 and standard error to our 1: each dup2
// must read its source before another one overwrites it.
TEST_F(ShellTest, SwappedStandardDescriptors) {
  FdRedirect out(1, dir / "stdout");
  // With plain dup2 calls, 2 to 1 and then 1 to 2, the second would copy the new 1 and both
  // streams would land on our 2.
  ExecResult r = Bash(Context::Background(), "echo to-out; echo to-err >&2", InStream::None(),
                      OutStream::Stderr(), OutStream::Stdout());
  out.restore();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out.text(), "to-err\n");
  EXPECT_NE(err.text().find("\nto-out\n"), std::string::npos) << err.text();
}

// Over a megabyte on each stream, interleaved: reading one stream to its end before
// the other would leave the child blocked on a full pipe.
TEST_F(ShellTest, CapturesBothLargeStreamsAtOnce) {
  // 40000 bytes written 40 times to each stream make the 1600000 expected below. A Linux pipe
  // holds 65536 bytes by default, so the second round already fills one that nobody reads.
  const char* cmd =
      "o=$(head -c 40000 /dev/zero | tr '\\0' o); e=${o//o/e}; "
      "for i in {1..40}; do printf %s \"$o\"; printf %s \"$e\" >&2; done; exit 7";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);  // a deadlock ends as a kill
  StringResult r = BashString(ctx, cmd);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, Error("exit status 7"));
  EXPECT_EQ(r.out, std::string(1600000, 'o'));
  EXPECT_EQ(r.errOut, std::string(1600000, 'e'));
}

// A capture keeps kCaptureLimit bytes, reads the rest away so the child is not
// stalled, and the run says it was cut.
TEST_F(ShellTest, CaptureIsCutAtItsLimitAndSaysSo) {
  const std::size_t more = 3 << 20;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  // Writes 3 << 20 = 3145728 bytes more than the limit, the number the error must name. The exit
  // code stays 0: a cut capture shows in err alone.
  StringResult r = BashString(ctx, "head -c " + std::to_string(kCaptureLimit + more) + " /dev/zero; echo done >&2");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), kCaptureLimit);
  EXPECT_EQ(r.errOut, "done\n");
  EXPECT_EQ(r.err, Error("captured stdout cut at " + std::to_string(kCaptureLimit) + " bytes (" +
                         std::to_string(more) + " bytes more left out)"));
}

// A process the shell started and left running (a daemon) keeps the captured pipes
// open; the run ends shortly after the shell, with what was written.
TEST_F(ShellTest, CaptureDoesNotWaitForWhatTheShellLeftRunning) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto start = Clock::now();
  // The sleep inherits both pipes, so end of file would not come for 600 s. Its process id travels
  // on stderr, to be killed below.
  StringResult r = BashString(ctx, "echo hi; sleep 600 & echo $! >&2");
  auto took = Clock::now() - start;
  const pid_t orphan = std::atoi(r.errOut.c_str());
  // atoi gives 0 when no number came, and kill with 0 would signal our whole process group. Done
  // before the assertions, so a failed one leaves no sleep behind.
  if (orphan > 0) ::kill(orphan, SIGKILL);
  EXPECT_GT(orphan, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, Error());
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_LT(took, 30s);
}

using Runner = std::function<ExecResult(const Context&, std::string_view)>;

std::vector<std::pair<const char*, Runner>> runners() {
  return {
      {"BashEasy", [](const Context& c, std::string_view cmd) { return BashEasy(c, cmd); }},
      {"BashString",
       [](const Context& c, std::string_view cmd) {
         StringResult s = BashString(c, cmd);
         return ExecResult{s.code, s.err};
       }},
      {"BashConsole", [](const Context& c, std::string_view cmd) { return BashConsole(c, cmd); }},
  };
}

TEST_F(ShellTest, EndingContextKillsTheShellAtOnce) {
  const fs::path running = dir / "running";
  testutil::MakeFifo(running);
  for (const auto& [name, run] : runners()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Opening a FIFO for writing waits for a reader and the other way round, so the cancel comes
    // only when the shell is running.
    std::thread canceller([&running, cancel = cancel] {
      testutil::AwaitFifo(running);
      cancel();
    });
    auto start = Clock::now();
    ExecResult r = run(ctx, "echo > " + ShellQuote(running.string()) + "; sleep 600");
    canceller.join();
    EXPECT_EQ(r.code, -1) << name;
    EXPECT_EQ(r.err, Error("signal: killed")) << name;
    EXPECT_LT(Clock::now() - start, 30s) << name;
  }
  // A deadline that passes during a run also reads as a kill; the context's own error is returned
  // when the context had ended before the start.
  auto [timed, cancel] = WithTimeout(Context::Background(), 100ms);
  ExecResult r = BashEasy(timed, "sleep 600");
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, Error("signal: killed"));
}

// A process that the killed shell left behind keeps the output pipes open; the run
// must end with the shell anyway, keeping what was written.
TEST_F(ShellTest, KilledShellDoesNotWaitForWhatItLeftBehind) {
  const fs::path pidFifo = dir / "pid";
  testutil::MakeFifo(pidFifo);
  // The sleep holds the shell's stdout and stderr, and wait keeps the shell itself alive until the
  // kill. The id goes through the FIFO, so its arrival also proves that the sleep has started.
  std::string cmd = "echo started; sleep 600 & echo $! > " + ShellQuote(pidFifo.string()) + "; wait";
  pid_t orphan = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    orphan = std::atoi(testutil::AwaitFifo(pidFifo).c_str());
    cancel();
  });
  auto start = Clock::now();
  StringResult r = BashString(ctx, cmd);
  auto took = Clock::now() - start;
  // orphan is written by the other thread and may be read only after the join.
  canceller.join();
  if (orphan > 0) ::kill(orphan, SIGKILL);
  EXPECT_GT(orphan, 0);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, Error("signal: killed"));
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 30s);
}

TEST_F(ShellTest, EndedContextStartsAndEchoesNothing) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [expired, cancel2] = WithTimeout(Context::Background(), -1s);
  struct Case {
    Context ctx;
    Error want;
  } cases[] = {{cancelled, Error("context canceled")}, {expired, Error("context deadline exceeded")}};
  const std::string cmd = "touch " + ShellQuote((dir / "started").string());
  for (const auto& c : cases) {
    ExecResult r = BashEasy(c.ctx, cmd);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.err, c.want);
    StringResult s = BashString(c.ctx, cmd);
    EXPECT_EQ(s.code, -1);
    EXPECT_EQ(s.err, c.want);
  }
  EXPECT_FALSE(fs::exists(dir / "started"));
  EXPECT_EQ(plainLines(err.text()), std::vector<std::string>{});
}

// Without its wake-up, a killed shell's captured streams would be read until a
// process it left behind lets go of them: a run that cannot have one starts nothing.
// In a child process: it takes up every descriptor but four.
[[noreturn]] void runCapturedWithFourDescriptorsLeft() {
  TempDir dir;
  const fs::path marker = dir / "started";
  (void)BashEasy(Context::Background(), "true");  // the null device is opened once
  // A context that can be cancelled is what makes the run need a wake-up descriptor.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The two pipes get the four, the eventfd none.
  const rlimit limit{64, 64};
  // Lowers the limit for this process, so that the loop below reaches it after at most 64 opens.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // Two pipes take two descriptors each, so 4 freed ones let both be made and the next request
  // fail.
  for (int i = 0; i < 4 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  StringResult r = BashString(ctx, "touch " + ShellQuote(marker.string()));
  const bool ok = r.code == -1 && r.err == Error("eventfd: Too many open files") && !fs::exists(marker);
  if (!ok) std::fprintf(stderr, "code %d, error %s, started %d\n", r.code, r.err.message().c_str(), fs::exists(marker));
  // Frees descriptors again, since remove_all has to open the directory. The removal is done by
  // hand because _Exit runs no destructors, dir's included.
  for (int fd : filler) ::close(fd);
  fs::remove_all(dir.path());
  std::_Exit(ok ? 0 : 1);
}

// Without its wake-up, a killed shell's captured streams would be read until a
// process it left behind lets go of them: a run that cannot have one starts nothing.
TEST(ShellDeathTest, CapturedRunWithoutWakeUpStartsNothing) {
#ifdef ORVEX_UBSAN_VPTR
  GTEST_SKIP() << "the sanitizer's virtual-call check needs descriptors this test takes away";
#endif
  // The threadsafe style starts the test program anew for the child instead of going on in a
  // forked copy, in which only the calling thread would live.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runCapturedWithFourDescriptorsLeft(), testing::ExitedWithCode(0), "");
}

TEST_F(ShellTest, NilContextIsRefusedBeforeAnything) {
  const std::string cmd = "touch " + ShellQuote((dir / "started").string());
  ExecResult r = BashEasy(Context(), cmd);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, Error("nil Context"));
  EXPECT_EQ(BashString(Context(), cmd).err, Error("nil Context"));
  EXPECT_FALSE(fs::exists(dir / "started"));
  EXPECT_EQ(err.text(), "");
}

// For sh -c, $0 is the name the shell was started under, so it shows that the name is passed on as
// given, not as the path found.
TEST_F(ShellTest, ShellNameIsUsedAndMissingShellReported) {
  std::string out;
  ExecResult r = shell(Context::Background(), "sh", "echo $0", InStream::None(), OutStream::Capture(&out),
                       OutStream::None());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out, "sh\n");
  out.clear();
  shell(Context::Background(), "/bin/sh", "echo $0", InStream::None(), OutStream::Capture(&out),
        OutStream::None());
  EXPECT_EQ(out, "/bin/sh\n");

  r = shell(Context::Background(), "orvex-no-such-shell", "true", InStream::None(), OutStream::None(),
            OutStream::None());
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, Error("exec: \"orvex-no-such-shell\": executable file not found in $PATH"));
  // A name with a slash is not looked up in $PATH, hence the other error.
  r = shell(Context::Background(), "/nonexistent-orvex/sh", "true", InStream::None(), OutStream::None(),
            OutStream::None());
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, Error("exec: \"/nonexistent-orvex/sh\": No such file or directory"));

  auto lines = plainLines(err.text());
  // Four runs, four echoes: the line is written even when the shell cannot be started, and no
  // failure line is added.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "orvex-no-such-shell -c true");
  EXPECT_EQ(lines[3], "/nonexistent-orvex/sh -c true");
}

TEST_F(ShellTest, SecretsAreMaskedInTheEchoButReachTheChild) {
  // Masking the raw values alone would not do: it would leave the quotes around password and miss
  // token, whose inner quote is written as '\'' in the command. plain goes in unquoted.
  const std::string password = "pa$$ word-Sh1";
  const std::string token = "it's\"tok\\en-Sh1";
  const std::string plain = "plainTok-Sh1";
  MaskSecret(password);
  MaskSecret(token);
  MaskSecret(plain);
  const std::string outFile = ShellQuote((dir / "out").string());
  const std::string cmd = "printf '%s\\n' " + ShellQuote(password) + " " + ShellQuote(token) + " " + plain +
                          " > " + outFile;
  ExecResult r = BashEasy(Context::Background(), cmd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testutil::ReadFile(dir / "out"), password + "\n" + token + "\n" + plain + "\n");
  EXPECT_EQ(plainLines(err.text()),
            std::vector<std::string>{"bash -c printf '%s\\n' ****** ****** ****** > " + outFile});
}

// Our pipes and other descriptors are closed on exec; the child sees only its three
// streams and what this process deliberately leaves inheritable.
TEST_F(ShellTest, ChildrenInheritNoOtherDescriptors) {
  std::set<int> want{0, 1, 2};
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // Descriptors that the test program itself holds without close-on-exec pass to the child
    // rightly, so they count as expected. fcntl gives -1 for numbers not open.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(fd);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());  // with a watcher and its wake-up descriptor
  // The shell looks up its own /proc entry for 0 to 1023, the range scanned above; the final true
  // makes the exit code 0 even if the last number is not open.
  StringResult r =
      BashString(ctx, "for i in {0..1023}; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; done; true");
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<int> got;
  std::istringstream in(r.out);
  for (int fd; in >> fd;) got.insert(fd);
  EXPECT_EQ(got, want) << r.out;
}

TEST_F(ShellTest, ConcurrentRunsKeepTheirOutputAndLinesWhole) {
  constexpr int kThreads = 6, kRuns = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Odd threads run under a deadline and even ones under none, so both kinds of run mix; the
      // no-op cancel gives both branches one type.
      auto [ctx, cancel] = t % 2 ? WithTimeout(Context::Background(), 1h)
                                 : std::pair<Context, CancelFunc>{Context::Background(), [] {}};
      for (int i = 0; i < kRuns; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        StringResult r = BashString(ctx, "printf %s out-" + id + "; printf %s err-" + id + " >&2");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "out-" + id);
        EXPECT_EQ(r.errOut, "err-" + id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = plainLines(err.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRuns));
  // \1 must repeat the id of the first half, so a line pieced together from two runs does not
  // match. Ids are single digits, from 0-0 to 5-4.
  static const std::regex echo(R"(^bash -c printf %s out-(\d-\d); printf %s err-\1 >&2$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, echo)) << l;
}

}  // namespace
}  // namespace orvex::ostool
