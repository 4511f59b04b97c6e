/*
 * Runs a command line through a shell, waits for it to end and turns its wait status into an exit
 * code and an error. The public functions differ in shell, streams and echoed text, and lead to
 * runShell, which echoes the masked command, connects the streams, spawns the child, relays its
 * output and reaps it. The order matters: the watcher that ties the child to the context starts
 * after the spawn and stops before the reap.
 */
#include "host/shell.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "host/child_watcher.h"
#include "host/filetool.h"
#include "host/plain_log.h"
#include "host/relay_loop.h"
#include "host/secrets.h"
#include "host/signal_descriptions.h"
#include "host/spawn.h"
#include "host/stream_wiring.h"
#include "host/transcript.h"

namespace orvex::ostool {
namespace {

// Code -1 stands for a death by signal as well as for a run that never started, so only the error
// text tells them apart. An exit with 3 gives code 3 and "exit status 3"; a kill by signal gives
// -1 and "signal: ...".
ExecResult fromStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return {code, code == 0 ? Error() : Error(fmt::format("exit status {}", code))};
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = SignalDescription(sig);
    std::string text = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return {-1, Error(std::move(text))};
  }
  return {-1, Error(fmt::format("wait status {:#x}", status))};
}

// Runs `cmd`, echoing `shown` in its place.
ExecResult runShell(const Context& ctx, std::string_view shell, std::string_view cmd, std::string_view shown,
                    InStream stdIn, OutStream stdOut, OutStream stdErr) {
  if (ctx.IsNil()) return {-1, Error("nil Context")};
  // A command that will not start is not echoed: after an interruption the last
  // lines are the way out's.
  if (Error err = Context::Background().Err()) return {-1, std::move(err)};
  if (Error err = ctx.Err()) return {-1, std::move(err)};

  std::string echo;
  echo.reserve(shell.size() + shown.size() + 4);
  echo.append(shell).append(" -c ").append(shown);
  PlainLog(Masked(echo));

  Streams streams;
  const bool relay = transcript::Active();
  if (Error err = ConnectStreams(stdIn, stdOut, stdErr, relay, streams)) return {-1, std::move(err)};
  RelayScope relaying(relay && !streams.relays.empty());
  // Without the wake-up, a killed shell's streams would be read until a process it
  // left behind lets go of them.
  filetool::File wake;
  // A context that cannot end never needs to interrupt the reading, and without relays there is no
  // reading to interrupt.
  if (ctx.CanEnd() && !streams.relays.empty()) {
    wake = filetool::File(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return {-1, filetool::SysError("eventfd", errno)};
  }
  const int wakeFd = wake.fd();

  // Both views may lack a terminating NUL, and argv needs writable strings, so owned copies are
  // made that live past the spawn.
  std::string prog(shell);
  std::string arg(cmd);
  char dashC[] = "-c";
  char* argv[] = {prog.data(), dashC, arg.data(), nullptr};
  // A bare name such as "bash" is looked up; one with a slash, such as "/bin/sh", is used as a
  // path.
  const bool search = prog.find('/') == std::string::npos;
  pid_t pid = -1;
  // The context may end after the check above, so SpawnChild is given a way to ask again.
  Error started = SpawnChild(pid, prog.c_str(), search, argv, streams.src, [&] { return ctx.Err(); });
  streams.parentOnly.clear();
  if (started) return {-1, std::move(started)};

  ChildWatcher watcher;
  if (ctx.CanEnd()) {
    // The child already runs here, so a failure must kill and reap it, or it would run on
    // unwatched and then stay a zombie.
    if (Error err = watcher.Start(ctx, pid, wakeFd)) {
      ::kill(pid, SIGKILL);
      (void)Reap(pid);
      return {-1, std::move(err)};
    }
  }
  // A relay error is kept rather than returned at once, since the child must still be reaped.
  Error ioErr;
  if (!streams.relays.empty()) {
    const bool follows = std::any_of(streams.relays.begin(), streams.relays.end(),
                                     [](const Relay& r) { return r.endsWithShell; });
    // Without it (an old kernel) a relayed stream is read to its end, as a capture is.
    filetool::File pidFd(follows ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    for (Relay& r : streams.relays) {
      if (relay) r.log.emplace(fmt::format("child {} {}", pid, r.name));
    }
    // Streams copied to ours can be handed over if the process is spared.
    const HandOffOffer offer(pid, streams.relays);
    CollectRelays(streams.relays, wakeFd, pidFd.fd(), pid, shown, ioErr);
    for (Relay& r : streams.relays) {
      if (r.log) r.log->Flush();
    }
  }
  streams.readEnds.clear();
  // Comes before Reap: a reaped pid may be given to another process, which a watcher still at work
  // could take for this child.
  watcher.Stop(pid);

  auto [status, waitErr] = Reap(pid);
  if (waitErr) return {-1, std::move(waitErr)};
  ExecResult r = fromStatus(status);
  // The first failure wins: exit status, then relay error, then cut capture. A command that exits
  // 0 with cut output returns code 0 with an error set, so callers must test err too.
  if (r.err.ok() && ioErr) r.err = std::move(ioErr);
  for (const Relay& rel : streams.relays) {
    if (r.err.ok() && rel.cut > 0) {
      r.err = Error(fmt::format("captured {} cut at {} bytes ({} bytes more left out)", rel.name, kCaptureLimit, rel.cut));
    }
  }
  return r;
}

}  // namespace

ExecResult shell(const Context& ctx, std::string_view shell, std::string_view cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr) {
  return runShell(ctx, shell, cmd, cmd, stdIn, stdOut, stdErr);
}

ExecResult shell(const Context& ctx, std::string_view shell, const Command& cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr) {
  // What runs and what is echoed are separate here, so the log can show another text than the real
  // command.
  return runShell(ctx, shell, cmd.run, cmd.echo, stdIn, stdOut, stdErr);
}

ExecResult Bash(const Context& ctx, std::string_view cmd, InStream stdIn, OutStream stdOut,
                OutStream stdErr) {
  return shell(ctx, "bash", cmd, stdIn, stdOut, stdErr);
}

ExecResult Bash(const Context& ctx, const Command& cmd, InStream stdIn, OutStream stdOut, OutStream stdErr) {
  return shell(ctx, "bash", cmd, stdIn, stdOut, stdErr);
}

ExecResult BashEasy(const Context& ctx, std::string_view cmd) {
  return shell(ctx, "bash", cmd, InStream::None(), OutStream::None(), OutStream::None());
}

// When the capture was cut, out and errOut still hold what was kept, while err is set.
StringResult BashString(const Context& ctx, std::string_view cmd) {
  StringResult r;
  ExecResult e = shell(ctx, "bash", cmd, InStream::None(), OutStream::Capture(&r.out),
                       OutStream::Capture(&r.errOut));
  r.code = e.code;
  r.err = std::move(e.err);
  return r;
}

ExecResult BashConsole(const Context& ctx, std::string_view cmd) {
  return shell(ctx, "bash", cmd, InStream::Stdin(), OutStream::Stdout(), OutStream::Stderr());
}

}  // namespace orvex::ostool
