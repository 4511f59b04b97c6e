#include "host/stream_wiring.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvex::ostool {
namespace {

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

}  // namespace

Error ConnectStreams(const InStream& stdIn, const OutStream& stdOut, const OutStream& stdErr, bool relay,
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

}  // namespace orvex::ostool
