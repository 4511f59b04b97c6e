#include "host/serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "host/defer.h"
#include "host/exit.h"
#include "host/filetool.h"
#include "host/plain_log.h"
#include "host/stack_trace.h"

namespace orvex::ostool {

bool CmdChecker::LivenessCheck(const Context& ctx) {
  ExecResult r = Bash(ctx, Cmd, InStream::None(), OutStream::None(), OutStream::None());
  return r.err.ok() && r.code == 0;
}

namespace {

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
  using Clock = Context::Clock;

  auto [run, cancelRun] = WithCancel(ctx);
  Gogogo(&runCommand, std::move(sh), run, cmd, cancelRun);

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
  auto taken = start;
  for (;;) {
    auto tick = start + ((taken - start) / period + 1) * period;
    if (wait.WaitUntil(tick)) return wait.Err();
    taken = Clock::now();
    if (checker->LivenessCheck(wait)) return {};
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
