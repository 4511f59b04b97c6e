#include "host/relay_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "host/defer.h"
#include "host/filetool.h"
#include "host/secrets.h"
#include "host/shell.h"
#include "host/status_line.h"
#include "host/strings.h"

namespace orvex::ostool {
namespace {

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

void CollectRelays(std::vector<Relay>& relays, int wakeFd, int pidFd, pid_t pid, std::string_view shown, Error& ioErr) {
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

RelayScope::RelayScope(bool on) : on_(on) {
  if (!on_) return;
  std::lock_guard lock(relayCount().mu);
  ++relayCount().n;
}

RelayScope::~RelayScope() {
  if (!on_) return;
  RelayCount& c = relayCount();
  std::lock_guard lock(c.mu);
  if (--c.n == 0) c.idle.notify_all();
}

HandOffOffer::HandOffOffer(pid_t pid, const std::vector<Relay>& relays) : pid_(pid) {
  std::lock_guard lock(relayCount().mu);
  for (const Relay& r : relays) {
    if (r.to >= 0) relayCount().byShell[pid].push_back({r.fd, r.to});
  }
}

HandOffOffer::~HandOffOffer() {
  std::lock_guard lock(relayCount().mu);
  relayCount().byShell.erase(pid_);
}

void SetLiveClock(std::chrono::steady_clock::time_point (*now)()) {
  liveClock.store(now ? now : &std::chrono::steady_clock::now);
}

void WaitForRelays(std::chrono::milliseconds bound) {
  RelayCount& c = relayCount();
  std::unique_lock lock(c.mu);
  c.idle.wait_for(lock, bound, [&] { return c.n <= c.handedOff; });
}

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

}  // namespace orvex::ostool
