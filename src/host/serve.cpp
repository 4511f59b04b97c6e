#include "host/serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "host/defer.h"
#include "host/exit.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/secrets.h"
#include "host/plain_log.h"
#include "host/stack_trace.h"
#include "host/status_line.h"
#include "host/strings.h"

namespace orvex::ostool {

bool CmdChecker::LivenessCheck(const Context& ctx) {
  std::string out, err;
  ExecResult r = Bash(ctx, Cmd, InStream::None(), OutStream::Capture(&out), OutStream::Capture(&err));
  // A check cut off by the end of the wait said nothing; the one before it did.
  if (!ctx.Err() || !err.empty() || !out.empty()) last_ = std::move(err) + out;
  return r.err.ok() && r.code == 0;
}

namespace {

using Clock = Context::Clock;

long long seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The progress of one wait that says what it is for: a live line on a terminal,
// elsewhere a "still waiting" line at most every 30 s.
class WaitProgressLine {
 public:
  WaitProgressLine(const WaitAbout& about, Clock::time_point start, Clock::time_point deadline)
      : about_(about), on_(!about.task.empty()), live_(on_ && status::Enabled()), start_(start),
        bound_(seconds(deadline - start + std::chrono::milliseconds(500))), lastReport_(start) {}
  ~WaitProgressLine() {
    if (live_) status::Clear();
  }

  bool live() const { return live_; }

  void failed(const std::string& output) {
    if (!on_) return;
    ++failed_;
    const std::vector<std::string> lines = LastLines(output, 1);
    last_ = lines.empty() ? std::string() : cut(EscapeControl(Masked(lines.back())));
    const Clock::time_point now = Clock::now();
    if (live_) {
      draw();
    } else if (now - lastReport_ >= about_.reportEvery) {
      lastReport_ = now;
      std::string line = fmt::format("{}: still waiting ({} s of {} s, {} check{} failed", about_.task,
                                     seconds(now - start_), bound_, failed_, failed_ == 1 ? "" : "s");
      if (!last_.empty()) line += "; last: " + last_;
      output::Infoln(line + ")");
    }
  }

  void draw() const {
    if (!live_) return;
    std::string line = fmt::format("{}: waiting for a {}", about_.task, about_.what);
    if (failed_ > 0) line += fmt::format(", check {} failed", failed_) + (last_.empty() ? "" : " (" + last_ + ")");
    status::Set(line + fmt::format(", {} s of {} s", seconds(Clock::now() - start_), bound_));
  }

  // The failure with what was waited for, what the last check printed and what to
  // run next, when the deadline ended the wait.
  Error failure(Error err, const std::string& lastOutput) const {
    if (!on_ || err.message() != kDeadlineExceeded) return err;
    err.Hint(fmt::format("{}: no {} within {} s", about_.task, about_.what, bound_));
    for (const std::string& line : LastLines(lastOutput, 5)) err.Hint("last check: " + line);
    for (const std::string& next : about_.next) err.Hint("next: " + next);
    return err;
  }

 private:
  static std::string cut(std::string s) {
    constexpr size_t kMax = 100;
    if (s.size() > kMax) s = s.substr(0, kMax) + "...";
    return s;
  }

  const WaitAbout& about_;
  const bool on_;
  const bool live_;
  const Clock::time_point start_;
  const long long bound_;
  Clock::time_point lastReport_;
  int failed_ = 0;
  std::string last_;
};

// A failed command ends the waiting through `cancel`, once its lines are out: the
// waiter may end the program as soon as it wakes.
void runCommand(const ShellRunner& sh, const Context& ctx, const std::string& cmd, const CancelFunc& cancel) {
  ExecResult r = sh(ctx, cmd);
  if (Leaving()) return;  // ended with the run, not failed
  if (r.err) PlainLog(r.err.message());
  if (r.code != 0) PlainLog(fmt::format("exit {}", r.code));
  if (r.err || r.code != 0) cancel();
}

}  // namespace

Error Serve(const Context& ctx, const std::string& cmd, ShellRunner sh, LivenessChecker* checker,
            std::chrono::milliseconds period) {
  if (ctx.IsNil()) return Error("nil Context");

  auto [run, cancelRun] = WithCancel(ctx);
  StartInBackground(&runCommand, std::move(sh), run, cmd, cancelRun);

  // The default deadline bounds only the waiting, never the command.
  Context wait = run;
  CancelFunc cancelWait;
  if (!run.Deadline()) {
    std::tie(wait, cancelWait) = WithTimeout(run, std::chrono::seconds(kLivenessCheckDefaultTimeoutSecond));
  }
  Defer release([&] {
    if (cancelWait) cancelWait();
  });

  if (!checker) return {};

  // A ticker on the grid start + k*period holding at most one tick: after a check
  // that overran, the next tick is the first grid point after the previous one was
  // taken, and it is taken at once if that point has passed.
  period = std::max(period, std::chrono::milliseconds(1));
  const auto start = Clock::now();
  WaitProgressLine progress(checker->about, start, wait.Deadline().value_or(start));
  auto taken = start;
  for (;;) {
    const auto tick = start + ((taken - start) / period + 1) * period;
    // A live line counts the seconds between checks too.
    for (;;) {
      const auto until = progress.live() ? std::min(tick, Clock::now() + std::chrono::milliseconds(250)) : tick;
      if (wait.WaitUntil(until)) return progress.failure(wait.Err(), checker->LastOutput());
      if (until == tick) break;
      progress.draw();
    }
    taken = Clock::now();
    if (checker->LivenessCheck(wait)) return {};
    progress.failed(checker->LastOutput());
  }
}

namespace detail {

void writeCutTrace() {
  constexpr size_t kLimit = 2048;
  std::string text;
  try {
    const std::vector<TraceFrame> frames = CurrentStack();
    for (size_t i = 0; i < frames.size() && text.size() < kLimit; ++i) {
      text += fmt::format("{:>2}# {} at {}\n", i, frames[i].function, frames[i].location);
    }
  } catch (...) {
    text = "stack trace unavailable";
  }
  if (text.size() > kLimit) text.resize(kLimit);
  text += '\n';
  (void)filetool::WriteAll(1, text, "stdout");
}

}  // namespace detail

}  // namespace orvex::ostool
