#include "host/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/filetool.h"
#include "host/plain_log.h"
#include "host/secrets.h"
#include "host/spawn.h"

namespace orvex::ostool {
namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

ExecResult fromStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return {code, code == 0 ? Error() : Error(fmt::format("exit status {}", code))};
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return {-1, Error(std::move(text))};
  }
  return {-1, Error(fmt::format("wait status {:#x}", status))};
}

// One descriptor on /dev/null for the whole process, kept above the standard three
// so that it can be dup'ed onto any of them.
struct DevNull {
  int fd = -1;
  int err = 0;
};

const DevNull& devNull() {
  static const DevNull d = [] {
    DevNull r;
    r.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (r.fd >= 0 && r.fd < 3) {
      int high = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 3);
      ::close(r.fd);
      r.fd = high;
    }
    if (r.fd < 0) r.err = errno;
    return r;
  }();
  return d;
}

struct Capture {
  int fd = -1;  // read end; -1 once it has ended
  std::string* into = nullptr;
};

// Copies the captured streams until they all end. Both are polled, so a child that
// fills one pipe while we wait on the other cannot stall. A signal on `wakeFd` means
// the shell was killed: what it wrote is taken, but a process it left behind that
// still holds a pipe is not waited for.
void collect(std::vector<Capture>& caps, int wakeFd, pid_t pid, Error& ioErr) {
  char buf[64 * 1024];
  auto readOnce = [&](Capture& c) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.into->append(buf, static_cast<size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    if (n < 0 && !ioErr) ioErr = filetool::SysError("read output", errno);
    c.fd = -1;  // closed by the caller
  };

  std::vector<pollfd> fds;
  std::vector<Capture*> open;
  for (;;) {
    fds.clear();
    open.clear();
    for (auto& c : caps) {
      if (c.fd < 0) continue;
      fds.push_back({c.fd, POLLIN, 0});
      open.push_back(&c);
    }
    if (open.empty()) return;
    if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      if (!ioErr) ioErr = filetool::SysError("poll output", errno);
      return;
    }
    if (wakeFd >= 0 && fds.back().revents != 0) {
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      // The shell is gone; a pipe holds at most the kernel's largest pipe buffer.
      for (auto* c : open) {
        for (size_t budget = 1 << 20; c->fd >= 0 && budget > 0;) {
          pollfd p{c->fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          size_t before = c->into->size();
          readOnce(*c);
          size_t got = c->into->size() - before;
          budget = got >= budget ? 0 : budget - got;
        }
      }
      return;
    }
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents != 0) readOnce(*open[i]);
    }
  }
}

// The child's descriptors 0..2 and what the parent keeps of them for one run.
struct Streams {
  std::array<int, 3> src{-1, -1, -1};
  std::vector<Capture> caps;
  std::vector<filetool::File> parentOnly;  // write ends and moved copies, closed once the child has them
  std::vector<filetool::File> readEnds;
};

Error connectStreams(const InStream& stdIn, const OutStream& stdOut, const OutStream& stdErr, Streams& s) {
  const DevNull& null = devNull();
  bool needNull = false;
  if (stdIn.kind == InStream::kFd) {
    s.src[0] = stdIn.fd;
  } else {
    s.src[0] = null.fd;
    needNull = true;
  }
  std::array<const OutStream*, 2> outs{&stdOut, &stdErr};
  for (int t = 1; t <= 2; ++t) {
    const OutStream& o = *outs[t - 1];
    if (o.kind == OutStream::kFd) {
      s.src[t] = o.fd;
    } else if (o.kind == OutStream::kCapture && o.into) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return filetool::SysError("pipe", errno);
      s.readEnds.emplace_back(p[0]);
      s.parentOnly.emplace_back(p[1]);
      s.src[t] = p[1];
      s.caps.push_back({p[0], o.into});
    } else {
      s.src[t] = null.fd;
      needNull = true;
    }
  }
  if (needNull && null.fd < 0) return filetool::SysError("open", "/dev/null", null.err);
  // A source among 0..2 could be overwritten by another stream's dup2 before its
  // own; moved above 2, the order of the dup2s no longer matters.
  for (int t = 0; t < 3; ++t) {
    if (s.src[t] >= 0 && s.src[t] < 3 && s.src[t] != t) {
      int high = ::fcntl(s.src[t], F_DUPFD_CLOEXEC, 3);
      if (high < 0) return filetool::SysError("dup", errno);
      s.parentOnly.emplace_back(high);
      s.src[t] = high;
    }
  }
  return {};
}

// Kills the shell when the context ends, and wakes the reader of its captured
// streams. It never signals a reaped pid: the child is reaped only after stop().
class Watcher {
 public:
  Error start(const Context& ctx, pid_t pid, int wakeFd) {
    auto [watched, stop] = WithCancel(ctx);
    stop_ = std::move(stop);
    try {
      thread_ = std::thread([ctx, watched = watched, pid, wakeFd] {
        watched.Wait();
        if (!ctx.Done()) return;
        ::kill(pid, SIGKILL);
        if (wakeFd >= 0) ::eventfd_write(wakeFd, 1);
      });
    } catch (const std::system_error& e) {
      return Error(fmt::format("start watcher: {}", e.what()));
    }
    return {};
  }
  // Once the child has ended (not yet reaped).
  void stop(pid_t pid) {
    if (!thread_.joinable()) return;
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    stop_();
    thread_.join();
  }

 private:
  std::thread thread_;
  CancelFunc stop_;
};

// Runs `cmd`, echoing `shown` in its place.
ExecResult runShell(const Context& ctx, std::string_view shell, std::string_view cmd, std::string_view shown,
                    InStream stdIn, OutStream stdOut, OutStream stdErr) {
  if (ctx.IsNil()) return {-1, Error("nil Context")};

  std::string echo;
  echo.reserve(shell.size() + shown.size() + 4);
  echo.append(shell).append(" -c ").append(shown);
  PlainLog(Masked(echo));

  if (Error err = ctx.Err()) return {-1, std::move(err)};

  Streams streams;
  if (Error err = connectStreams(stdIn, stdOut, stdErr, streams)) return {-1, std::move(err)};
  // Without the wake-up, a killed shell's captured streams would be read until a
  // process it left behind lets go of them.
  filetool::File wake;
  if (ctx.CanEnd() && !streams.caps.empty()) {
    wake = filetool::File(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return {-1, filetool::SysError("eventfd", errno)};
  }
  const int wakeFd = wake.fd();

  std::string prog(shell);
  std::string arg(cmd);
  char dashC[] = "-c";
  char* argv[] = {prog.data(), dashC, arg.data(), nullptr};
  const bool search = prog.find('/') == std::string::npos;
  pid_t pid = -1;
  Error started = SpawnChild(pid, prog.c_str(), search, argv, streams.src, [&] { return ctx.Err(); });
  streams.parentOnly.clear();
  if (started) return {-1, std::move(started)};

  Watcher watcher;
  if (ctx.CanEnd()) {
    if (Error err = watcher.start(ctx, pid, wakeFd)) {
      ::kill(pid, SIGKILL);
      (void)Reap(pid);
      return {-1, std::move(err)};
    }
  }
  Error ioErr;
  if (!streams.caps.empty()) collect(streams.caps, wakeFd, pid, ioErr);
  streams.readEnds.clear();
  watcher.stop(pid);

  auto [status, waitErr] = Reap(pid);
  if (waitErr) return {-1, std::move(waitErr)};
  ExecResult r = fromStatus(status);
  if (r.err.ok() && ioErr) r.err = std::move(ioErr);
  return r;
}

}  // namespace

ExecResult shell(const Context& ctx, std::string_view shell, std::string_view cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr) {
  return runShell(ctx, shell, cmd, cmd, stdIn, stdOut, stdErr);
}

ExecResult shell(const Context& ctx, std::string_view shell, const Command& cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr) {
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
