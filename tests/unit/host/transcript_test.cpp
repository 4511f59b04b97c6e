#include "host/transcript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/context.h"
#include "host/defer.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"
#include "host/status_line.h"
#include "testutil.h"

namespace orvex::ostool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;

TEST(TranscriptPlain, ShowsWhatTheTerminalShowed) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\033[1;42;32m[I]\033[0m \033[0;40;32mtavira is installing...\033[0m", "[I] tavira is installing..."},
      {"line of a terminal\r", "line of a terminal"},
      {" 10%\r 55%\r100%", "100%"},
      {"\033]0;window title\007after the title", "after the title"},
      {"\033]0;title\033\\after", "after"},
      {"\033(Bcharset chosen", "charset chosen"},
      {"tab\tand UTF-8 ü stay", "tab\tand UTF-8 ü stay"},
      {"\033[", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript::Plain(c.in), c.out) << c.in;
}

// Each test runs in a process of its own: the transcript is the process's.
class TranscriptTest : public testing::Test {
 protected:
  void SetUp() override {
    // Stands for what the children's relays copy to our own streams.
    ASSERT_FALSE(transcript::Open(path.string(), "run 1: orvex-installer install"));
  }
  void TearDown() override { transcript::Discard(); }

  // The transcript's lines with their time stamps checked and taken off.
  std::vector<std::string> lines() const {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      out.push_back(std::regex_replace(l, stamp, ""));
    }
    return out;
  }

  TempDir dir;
  fs::path path = dir / "run.log";
};

TEST_F(TranscriptTest, IsOwnerOnlyNewAndHidesEverySecretEvenAcrossPieces) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(transcript::Active());
  EXPECT_EQ(transcript::Path(), path.string());

  MaskSecret("s3cret-registered");
  transcript::AddSecrets({"Zm9ybS1vZi1hLXNlY3JldA"});
  transcript::Add("stdout", "\033[0;40;32m[I] login with s3cret-registered\033[0m\n");
  // A child's line arrives in pieces; a secret split between them is still whole
  // when the line is written.
  transcript::Stream child("child 42 stderr");
  child.Add("token: Zm9ybS1vZi1h");
  child.Add("LXNlY3JldA end\nsecond line, unfinished");
  child.Add(" s3cret-");
  child.Add("registered");
  child.Flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[run] run 1: orvex-installer install",
                         "[stdout] [I] login with ******",
                         "[child 42 stderr] token: ****** end",
                         "[child 42 stderr] second line, unfinished ******",
                     }));

  // A second transcript is never opened over the first, nor over another file.
  EXPECT_TRUE(transcript::Open((dir / "other.log").string(), "again"));
  transcript::Discard();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(transcript::Active());
  testutil::WriteFile(dir / "taken.log", "someone's file\n");
  EXPECT_TRUE(transcript::Open((dir / "taken.log").string(), "run 2"));
  EXPECT_EQ(ReadFile(dir / "taken.log"), "someone's file\n");
  fs::create_symlink(dir / "elsewhere", dir / "link.log");
  EXPECT_TRUE(transcript::Open((dir / "link.log").string(), "run 3"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Blank lines are lines: a read that is one, or ends in some, keeps them all,
// and so does a console line printed blank.
TEST_F(TranscriptTest, BlankLinesAreKeptWhereverAReadEnds) {
  transcript::Stream child("child 7 stdout");
  child.Add("first\n\n");
  child.Add("\n");
  child.Add("second\n\nthird");
  child.Add("\n");
  child.Flush();
  transcript::Add("stdout", "\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[run] run 1: orvex-installer install",
                         "[child 7 stdout] first",
                         "[child 7 stdout] ",
                         "[child 7 stdout] ",
                         "[child 7 stdout] second",
                         "[child 7 stdout] ",
                         "[child 7 stdout] third",
                         "[stdout] ",
                     }));
}

TEST_F(TranscriptTest, TakesWhatChildrenPrintAlsoWhereItWentNowhereOrWasCaptured) {
  const Context ctx = Context::Background();
  ExecResult quiet = BashEasy(ctx, "echo to-nowhere; echo also-nowhere >&2; exit 3");
  EXPECT_EQ(quiet.code, 3);
  StringResult captured = BashString(ctx, "echo captured-out; echo captured-err >&2");
  EXPECT_EQ(captured.out, "captured-out\n");
  EXPECT_EQ(captured.errOut, "captured-err\n");

  const std::string all = ReadFile(path);
  for (const char* expected : {R"(\[child \d+ stdout\] to-nowhere\n)", R"(\[child \d+ stderr\] also-nowhere\n)",
                               R"(\[child \d+ stdout\] captured-out\n)", R"(\[child \d+ stderr\] captured-err\n)"}) {
    EXPECT_TRUE(std::regex_search(all, std::regex(expected))) << expected << "\n" << all;
  }
}

// Our descriptor `target` (standard output or error) replaced for the test by `fd`,
// put back afterwards.
class FdAs {
 public:
  FdAs(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~FdAs() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  FdAs(const FdAs&) = delete;
  FdAs& operator=(const FdAs&) = delete;

 private:
  int target_;
  int saved_;
};

// A pseudo-terminal: its leader (what the screen gets) and its follower.
struct Pty {
  int leader = -1;
  int follower = -1;
};

Pty openPty() {
  Pty p;
  p.leader = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (p.leader >= 0 && ::grantpt(p.leader) == 0 && ::unlockpt(p.leader) == 0) {
    p.follower = ::open(::ptsname(p.leader), O_RDWR | O_NOCTTY);
  }
  return p;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(TranscriptTest, APipeGetsTheChildsStreamUnchangedAndInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ExecResult r;
  {
    FdAs out(STDOUT_FILENO, p[1]);
    r = Bash(Context::Background(), "for i in $(seq 1 2000); do echo \"line $i\"; done; printf 'no end'",
             InStream::None(), OutStream::Stdout(), OutStream::None());
  }
  ::close(p[1]);
  EXPECT_FALSE(r.err);
  std::string want;
  for (int i = 1; i <= 2000; ++i) want += "line " + std::to_string(i) + "\n";
  want += "no end";
  EXPECT_EQ(readAll(p[0]), want);
  ::close(p[0]);
  EXPECT_TRUE(std::regex_search(ReadFile(path), std::regex(R"(\[child \d+ stdout\] line 2000\n.*\[child \d+ stdout\] no end\n)")));
}

TEST_F(TranscriptTest, ATerminalStaysATerminalForTheChild) {
  const auto [leader, follower] = openPty();
  ASSERT_GE(follower, 0);
  ExecResult r;
  {
    FdAs out(STDOUT_FILENO, follower);
    r = Bash(Context::Background(), "[ -t 1 ] && echo \"a terminal of $(tput cols 2>/dev/null || echo ?) columns\"",
             InStream::None(), OutStream::Stdout(), OutStream::None());
  }
  ::close(follower);
  EXPECT_FALSE(r.err) << r.err;
  std::string screen;
  char buf[256];
  for (ssize_t n; screen.find('\n') == std::string::npos && (n = ::read(leader, buf, sizeof buf)) > 0;) {
    screen.append(buf, static_cast<size_t>(n));
  }
  ::close(leader);
  EXPECT_NE(screen.find("a terminal of"), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(ReadFile(path), std::regex(R"(\[child \d+ stdout\] a terminal of)")));
}

// A clock on which every reading after the first comes 2 s later than the one before.
std::atomic<int> fastReadings{0};
std::chrono::steady_clock::time_point fastClock() {
  static const auto start = std::chrono::steady_clock::now();
  return start + std::chrono::seconds(2) * fastReadings.fetch_add(1);
}

TEST_F(TranscriptTest, AChildRunningLongerThanTwoSecondsIsNamedOnTheLiveLine) {
  const auto [leader, follower] = openPty();
  ASSERT_GE(follower, 0);
  ExecResult r;
  {
    FdAs out(STDOUT_FILENO, follower);
    FdAs err(STDERR_FILENO, follower);
    status::Enable(true);
    fastReadings = 0;
    SetLiveClock(&fastClock);
    Defer realClock([] { SetLiveClock(nullptr); });
    // Started, then one tick of the live line later: "2 s" by that clock.
    r = Bash(Context::Background(), "sleep 0.7; echo finished", InStream::None(), OutStream::Stdout(),
             OutStream::None());
    status::Enable(false);
  }
  // The terminal hands on what was written in order: once this mark is read, so is
  // all the run wrote before it.
  constexpr std::string_view kMark = "<end of the run>";
  ASSERT_EQ(::write(follower, kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
  ::close(follower);
  EXPECT_FALSE(r.err) << r.err;
  std::string screen;
  char buf[4096];
  while (screen.find(kMark) == std::string::npos) {
    const ssize_t n = ::read(leader, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  ::close(leader);
  ASSERT_NE(screen.find(kMark), std::string::npos) << screen;
  screen.erase(screen.find(kMark));
  EXPECT_NE(screen.find("running: sleep 0.7; echo finished, 2 s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("finished\r\n"), std::string::npos) << screen;
  // Wiped once the child is done.
  EXPECT_EQ(screen.substr(screen.size() - 4), "\r\033[K") << screen;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(TranscriptTest, AProcessLeftBehindDoesNotHoldTheRun) {
  const fs::path pidFile = dir / "pid";
  ExecResult r = Bash(Context::Background(),
                      "sleep 600 & echo $! > " + ShellQuote(pidFile.string()) + "; echo the shell ends",
                      InStream::None(), OutStream::Stdout(), OutStream::None());
  EXPECT_FALSE(r.err);
  // Returned while the sleeper, which holds the relayed stream, still runs.
  const pid_t sleeper = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(std::regex_search(ReadFile(path), std::regex(R"(\[child \d+ stdout\] the shell ends)")));
}

TEST_F(TranscriptTest, WhatAKilledChildWroteIsKept) {
  const fs::path marker = dir / "written";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread killer([&, cancel = cancel] {
    while (!fs::exists(marker)) std::this_thread::sleep_for(5ms);  // the script says when it wrote all
    cancel();
  });
  ExecResult r = BashEasy(ctx, "for i in $(seq 1 3000); do echo \"written $i\"; done; touch " +
                                   ShellQuote(marker.string()) + "; exec sleep 600");
  killer.join();
  EXPECT_EQ(r.code, -1);
  const std::string all = ReadFile(path);
  for (int i : {1, 1500, 3000}) {
    EXPECT_NE(all.find("stdout] written " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// A secret a child writes in pieces (a pause, the other stream speaking, or a line
// past the length bound between them) never reaches the transcript in parts, and
// an unfinished line that holds no start of a secret is still written as it waits.
TEST_F(TranscriptTest, ASecretWrittenInPiecesIsNeverKeptInPieces) {
  MaskSecret("Split#Secret9");
  const std::string longRun(70 * 1024, 'x');
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"pause", "printf tok=Split; sleep 0.3; printf '#Secret9 end\\n'"},
      {"pause inside", "printf 'tok=Split#Sec'; sleep 0.3; printf 'ret9 end\\n'"},
      {"other stream", "printf tok=Split; printf 'elsewhere\\n' >&2; printf '#Secret9 end\\n'"},
      {"long line", "printf '%s' " + longRun + "Split; sleep 0.3; printf '#Secret9 end\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = BashEasy(Context::Background(), c.script);
    ASSERT_FALSE(r.err) << r.err;
  }
  // What the children printed (the echo lines name the pieces, not the secret).
  std::string all;
  for (const std::string& l : lines()) {
    if (l.rfind("[child ", 0) == 0) all += l.substr(0, 200) + "\n";
  }
  for (const char* piece : {"Split", "Secret", "#Sec", "ret9", "9 end"}) {
    EXPECT_EQ(all.find(piece), std::string::npos) << piece << "\n" << all;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '*'), 4 * 6) << all;

  // A prompt with no secret in sight is written while the child still waits.
  const fs::path marker = dir / "prompted";
  std::thread answer;
  auto [ctx, cancel] = WithCancel(Context::Background());
  answer = std::thread([&, cancel = cancel] {
    while (ReadFile(path).find("Password for Split#: ") == std::string::npos) std::this_thread::sleep_for(10ms);
    cancel();
  });
  ExecResult prompt = BashEasy(ctx, "printf 'Password for Split#: '; exec sleep 600");
  answer.join();
  EXPECT_EQ(prompt.code, -1);
}

// At the bound a long line is written all but a tail that could start a secret;
// that tail is masked together with what follows.
TEST_F(TranscriptTest, ALongLineIsWrittenAtItsBoundWithoutSplittingASecret) {
  transcript::AddSecrets({"Zm9ybS1vZi1hLXNlY3JldA"});
  transcript::Stream child("child 7 stdout");
  child.Add(std::string(64 * 1024 - 6, 'y') + "Zm9ybS");
  EXPECT_FALSE(child.Holding());
  child.Add("1vZi1hLXNlY3JldA tail\n");
  child.Flush();
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "[child 7 stdout] " + std::string(64 * 1024 - 6, 'y'));
  EXPECT_EQ(got[2], "[child 7 stdout] ****** tail");
}

// A transcript stops at its size limit with a line that says so; one whose write
// failed says what failed.
TEST_F(TranscriptTest, ATranscriptIsCutAtItsLimitAndALostWriteIsKnown) {
  transcript::SetSizeLimit(4096);
  for (int i = 0; i < 200; ++i) transcript::Add("stdout", "a line of the run number " + std::to_string(i) + "\n");
  EXPECT_TRUE(transcript::Cut());
  EXPECT_FALSE(transcript::Lost());
  EXPECT_FALSE(transcript::Active());
  EXPECT_LE(fs::file_size(path), 4096u + 200u);
  const std::vector<std::string> got = lines();
  EXPECT_EQ(got.back(), "[run] transcript cut here: it reached its size limit of 4096 bytes");
  transcript::Discard();
  transcript::SetSizeLimit(transcript::kDefaultSizeLimit);

  // A file-size bound stands in for a full disk.
  ASSERT_FALSE(transcript::Open((dir / "full.log").string(), "run 2"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const sighandler_t old = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 100; ++i) transcript::Add("stdout", "a line of the run number " + std::to_string(i) + "\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old);
  const Error lost = transcript::Lost();
  ASSERT_TRUE(lost);
  EXPECT_NE(lost.message().find((dir / "full.log").string()), std::string::npos) << lost;
  EXPECT_FALSE(transcript::Active());
  EXPECT_FALSE(transcript::Cut());
}

}  // namespace
}  // namespace orvex::ostool
