#include "host/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "host/defer.h"
#include "host/filetool.h"
#include "host/plain_log.h"
#include "host/secrets.h"
#include "host/spawn.h"
#include "host/status_line.h"
#include "host/strings.h"
#include "host/transcript.h"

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

// One output stream of the child as we read it.
struct Relay {
  int fd = -1;                  // read end; -1 once it has ended
  std::string* into = nullptr;  // captured, up to kCaptureLimit
  std::size_t cut = 0;          // captured bytes dropped past the limit
  int to = -1;                  // our own descriptor it is copied to as it comes
  bool pty = false;             // a pseudo-terminal: its end reads as EIO
  // Not waited for long past the shell: a process it left running may hold the
  // stream for ever, which a command that writes straight to us never waited for.
  bool endsWithShell = false;
  const char* name = "";  // "stdout" or "stderr"
  std::optional<transcript::Stream> log;
};

// After the shell has gone, a relayed stream that stays quiet this long is held
// only by what the shell left behind, and one is not followed past the longer
// bound. An unfinished line that long (a prompt) goes to the transcript, all but
// a tail that could be the start of a secret.
constexpr int kQuietMs = 100;
constexpr auto kFollowAfterShell = std::chrono::seconds(2);
constexpr int kLiveTickMs = 500;

// The clock that says how long a child has run, for the live line; tests set their own.
std::atomic<std::chrono::steady_clock::time_point (*)()> liveClock{&std::chrono::steady_clock::now};

// Reads what is there once; returns how much it read.
size_t readOnce(Relay& r, Error& ioErr) {
  char buf[64 * 1024];
  const ssize_t n = ::read(r.fd, buf, sizeof buf);
  if (n > 0) {
    const std::string_view data(buf, static_cast<size_t>(n));
    if (r.into) {
      const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, r.into->size());
      r.into->append(data.substr(0, room));
      r.cut += data.size() - std::min(room, data.size());
    }
    if (r.to >= 0) (void)status::Write(r.to, data, r.name);  // a failed console write is not reported
    if (r.log) r.log->Add(data);
    return data.size();
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // The last close of a pseudo-terminal's other side reads as EIO: its end.
  if (n < 0 && !(r.pty && errno == EIO) && !ioErr) ioErr = filetool::SysError("read output", errno);
  r.fd = -1;  // closed by the caller
  return 0;
}

// The command as the live line names it: masked, and short enough for one line,
// its start and its end kept (the tool and the script or file it was given).
std::string liveLabel(std::string_view shown) {
  constexpr size_t kLongest = 60;
  const std::string label = EscapeControl(Masked(shown));
  if (label.size() <= kLongest) return label;
  auto charStart = [&](size_t i) {
    while (i > 0 && i < label.size() && (static_cast<unsigned char>(label[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  const size_t head = charStart(kLongest / 2 - 2);
  const size_t tail = charStart(label.size() - (kLongest / 2 - 1));
  return label.substr(0, head) + "..." + label.substr(tail);
}

// Copies the child's streams until they all end. All are polled, so a child that
// fills one pipe while we wait on another cannot stall. A signal on `wakeFd` means
// the shell was killed: what it wrote is taken, but a process it left behind that
// still holds a stream is not waited for. `pidFd`, when open, tells that the shell
// has ended, after which relayed streams are followed only while they still speak.
// On a terminal, a child that runs longer than 2 s is named on the live line
// (by `shown`, what its echo showed), with how long it has run.
void collect(std::vector<Relay>& relays, int wakeFd, int pidFd, pid_t pid, std::string_view shown, Error& ioErr) {
  using SteadyClock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  std::vector<Relay*> open;
  bool shellGone = false;
  SteadyClock::time_point goneAt;
  const auto now = liveClock.load();
  const SteadyClock::time_point began = now();
  const bool live = status::Enabled() && std::any_of(relays.begin(), relays.end(), [](const Relay& r) { return r.pty; });
  const std::string label = live ? liveLabel(shown) : std::string();
  Defer endLive([live] {
    if (live) status::ClearChild();
  });
  for (;;) {
    fds.clear();
    open.clear();
    bool following = false;
    bool holding = false;
    for (auto& r : relays) {
      if (r.fd < 0) continue;
      fds.push_back({r.fd, POLLIN, 0});
      open.push_back(&r);
      following = following || r.endsWithShell;
      holding = holding || (r.log && r.log->Holding());
    }
    if (open.empty()) return;
    const size_t wakeAt = fds.size();
    if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
    const size_t pidAt = fds.size();
    if (pidFd >= 0 && !shellGone) fds.push_back({pidFd, POLLIN, 0});
    const bool bounded = shellGone && following;
    int timeout = bounded || holding ? kQuietMs : -1;
    if (live) timeout = timeout < 0 ? kLiveTickMs : std::min(timeout, kLiveTickMs);
    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (live) {
      const auto ran = std::chrono::duration_cast<std::chrono::seconds>(now() - began).count();
      if (ran >= 2) status::SetChild(fmt::format("running: {}, {} s", label, ran));
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (!ioErr) ioErr = filetool::SysError("poll output", errno);
      return;
    }
    auto stopFollowing = [&] {
      for (auto* r : open) {
        if (r->endsWithShell) r->fd = -1;
      }
    };
    if (rc == 0) {
      for (auto* r : open) {
        if (r->log) r->log->Release();
      }
      if (bounded) stopFollowing();
      continue;
    }
    if (bounded && SteadyClock::now() - goneAt > kFollowAfterShell) {
      stopFollowing();
      continue;
    }
    if (wakeFd >= 0 && fds[wakeAt].revents != 0) {
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      // The shell is gone; a pipe holds at most the kernel's largest pipe buffer.
      for (auto* r : open) {
        for (size_t budget = 1 << 20; r->fd >= 0 && budget > 0;) {
          pollfd p{r->fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          const size_t got = readOnce(*r, ioErr);
          budget = got >= budget ? 0 : budget - got;
        }
      }
      return;
    }
    if (pidFd >= 0 && !shellGone && fds[pidAt].revents != 0) {
      shellGone = true;
      goneAt = SteadyClock::now();
    }
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Output on one stream ends the unfinished line of another (a prompt that
      // was answered) for the transcript, as the terminal moved on from it.
      for (auto* other : open) {
        if (other != open[i] && other->log) other->log->Release();
      }
      readOnce(*open[i], ioErr);
    }
  }
}

// A pseudo-terminal for a child whose output went to the terminal `like`: its
// modes and size are the terminal's, so the child writes as it would there.
Error openPty(int like, filetool::File& master, filetool::File& slave) {
  filetool::File m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m.valid()) return filetool::SysError("open pseudo-terminal", errno);
  char name[128];
  if (::grantpt(m.fd()) != 0 || ::unlockpt(m.fd()) != 0 || ::ptsname_r(m.fd(), name, sizeof name) != 0) {
    return filetool::SysError("open pseudo-terminal", errno);
  }
  filetool::File sl(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!sl.valid()) return filetool::SysError("open", name, errno);
  termios modes{};
  if (::tcgetattr(like, &modes) == 0) (void)::tcsetattr(sl.fd(), TCSANOW, &modes);
  winsize size{};
  if (::ioctl(like, TIOCGWINSZ, &size) == 0) (void)::ioctl(sl.fd(), TIOCSWINSZ, &size);
  master = std::move(m);
  slave = std::move(sl);
  return {};
}

// The child's descriptors 0..2 and what the parent keeps of them for one run.
struct Streams {
  std::array<int, 3> src{-1, -1, -1};
  std::vector<Relay> relays;
  std::vector<filetool::File> parentOnly;  // write ends and moved copies, closed once the child has them
  std::vector<filetool::File> readEnds;
};

Error addPipe(Streams& s, int t, Relay r) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return filetool::SysError("pipe", errno);
  s.readEnds.emplace_back(p[0]);
  s.parentOnly.emplace_back(p[1]);
  s.src[t] = p[1];
  r.fd = p[0];
  s.relays.push_back(std::move(r));
  return {};
}

// With `relay` (a transcript is kept), what the child writes to our standard
// streams or to nowhere is read by us, to copy it there and into the transcript:
// through a pseudo-terminal where the stream is a terminal, else through a pipe.
Error connectStreams(const InStream& stdIn, const OutStream& stdOut, const OutStream& stdErr, bool relay,
                     Streams& s) {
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
    Relay r;
    r.name = t == 1 ? "stdout" : "stderr";
    const bool ours = o.kind == OutStream::kFd && (o.fd == STDOUT_FILENO || o.fd == STDERR_FILENO);
    if (relay && ours) {
      r.to = o.fd;
      r.endsWithShell = true;
      filetool::File master, slave;
      if (::isatty(o.fd) == 1 && !openPty(o.fd, master, slave)) {
        r.fd = master.fd();
        r.pty = true;
        s.src[t] = slave.fd();
        s.readEnds.push_back(std::move(master));
        s.parentOnly.push_back(std::move(slave));
        s.relays.push_back(std::move(r));
      } else if (Error err = addPipe(s, t, std::move(r))) {  // no pseudo-terminal: a pipe still relays
        return err;
      }
    } else if (o.kind == OutStream::kFd) {
      s.src[t] = o.fd;
    } else if (o.kind == OutStream::kCapture && o.into) {
      r.into = o.into;
      // A daemon the command started may hold the pipe for ever.
      r.endsWithShell = true;
      if (Error err = addPipe(s, t, std::move(r))) return err;
    } else if (relay) {
      r.endsWithShell = true;  // for the transcript only
      if (Error err = addPipe(s, t, std::move(r))) return err;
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

// Relays in progress, so that the way out can let them finish copying, and by
// the shell whose streams they copy: (read end, our descriptor) of each.
struct RelayCount {
  std::mutex mu;
  std::condition_variable idle;
  int n = 0;
  int handedOff = 0;  // of n, those a copier process has taken over
  std::map<pid_t, std::vector<std::pair<int, int>>> byShell;
};

RelayCount& relayCount() {
  static auto* c = new RelayCount;  // never destroyed: the way out waits on it
  return *c;
}

class RelayScope {
 public:
  explicit RelayScope(bool on) : on_(on) {
    if (!on_) return;
    std::lock_guard lock(relayCount().mu);
    ++relayCount().n;
  }
  ~RelayScope() {
    if (!on_) return;
    RelayCount& c = relayCount();
    std::lock_guard lock(c.mu);
    if (--c.n == 0) c.idle.notify_all();
  }
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

 private:
  bool on_;
};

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
  if (Error err = connectStreams(stdIn, stdOut, stdErr, relay, streams)) return {-1, std::move(err)};
  RelayScope relaying(relay && !streams.relays.empty());
  // Without the wake-up, a killed shell's streams would be read until a process it
  // left behind lets go of them.
  filetool::File wake;
  if (ctx.CanEnd() && !streams.relays.empty()) {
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
  if (!streams.relays.empty()) {
    const bool follows = std::any_of(streams.relays.begin(), streams.relays.end(),
                                     [](const Relay& r) { return r.endsWithShell; });
    // Without it (an old kernel) a relayed stream is read to its end, as a capture is.
    filetool::File pidFd(follows ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    for (Relay& r : streams.relays) {
      if (relay) r.log.emplace(fmt::format("child {} {}", pid, r.name));
    }
    // Streams copied to ours can be handed over if the process is spared.
    {
      std::lock_guard lock(relayCount().mu);
      for (const Relay& r : streams.relays) {
        if (r.to >= 0) relayCount().byShell[pid].push_back({r.fd, r.to});
      }
    }
    Defer forget([pid] {
      std::lock_guard lock(relayCount().mu);
      relayCount().byShell.erase(pid);
    });
    collect(streams.relays, wakeFd, pidFd.fd(), pid, shown, ioErr);
    for (Relay& r : streams.relays) {
      if (r.log) r.log->Flush();
    }
  }
  streams.readEnds.clear();
  watcher.stop(pid);

  auto [status, waitErr] = Reap(pid);
  if (waitErr) return {-1, std::move(waitErr)};
  ExecResult r = fromStatus(status);
  if (r.err.ok() && ioErr) r.err = std::move(ioErr);
  for (const Relay& rel : streams.relays) {
    if (r.err.ok() && rel.cut > 0) {
      r.err = Error(fmt::format("captured {} cut at {} bytes ({} bytes more left out)", rel.name, kCaptureLimit, rel.cut));
    }
  }
  return r;
}

}  // namespace

void SetLiveClock(std::chrono::steady_clock::time_point (*now)()) {
  liveClock.store(now ? now : &std::chrono::steady_clock::now);
}

void WaitForRelays(std::chrono::milliseconds bound) {
  RelayCount& c = relayCount();
  std::unique_lock lock(c.mu);
  c.idle.wait_for(lock, bound, [&] { return c.n <= c.handedOff; });
}

namespace {

// The copier: only what is safe after fork in a threaded process (no allocation,
// no lock), until every stream has ended. A destination that fails is dropped,
// and its stream read on, so that the writer never blocks on it.
[[noreturn]] void copyUntilEnd(pollfd* fds, const int* to, int n) {
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  int dest[16];
  for (int i = 0; i < n; ++i) dest[i] = to[i];
  int open = n;
  static char buf[64 * 1024];
  while (open > 0) {
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      for (ssize_t done = 0; dest[i] >= 0 && done < got;) {
        const ssize_t w = ::write(dest[i], buf + done, static_cast<size_t>(got - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          dest[i] = -1;
          break;
        }
        done += w;
      }
    }
  }
  ::_exit(0);
}

}  // namespace

void HandOffRelays(const std::vector<pid_t>& spared) {
  RelayCount& c = relayCount();
  std::lock_guard lock(c.mu);
  for (const pid_t pid : spared) {
    auto it = c.byShell.find(pid);
    if (it == c.byShell.end() || it->second.empty() || it->second.size() > 16) continue;
    std::vector<pollfd> fds;
    std::vector<int> to;
    for (const auto& [from, dest] : it->second) {
      fds.push_back({from, POLLIN, 0});
      to.push_back(dest);
    }
    const pid_t copier = ::fork();
    if (copier == 0) copyUntilEnd(fds.data(), to.data(), static_cast<int>(fds.size()));
    if (copier < 0) continue;  // the process meets a closed stream, as before
    ++c.handedOff;
    c.byShell.erase(it);
    transcript::Add("run", fmt::format("child {} goes on after the run: what it writes from here on is not kept\n", pid));
  }
}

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
