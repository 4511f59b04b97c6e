#include "host/status_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "host/exit.h"
#include "host/filetool.h"

namespace orvex::ostool::status {
namespace {

using Clock = std::chrono::steady_clock;

// On the way out a reader that has stopped reading must not hold the process: the
// lock may be held by a thread stuck in a write to it, and a write waits for room
// only this long.
constexpr auto kLeavingWait = std::chrono::seconds(1);

struct State {
  std::timed_mutex mu;
  bool enabled = false;
  bool shown = false;  // the line is on the terminal now
  // The last text written did not end its line (a prompt): the live line waits,
  // so as not to draw over it.
  bool midLine = false;
  std::string text;    // empty: no live line
  std::string childText;  // shown when `text` is empty
  std::string lastEcho;
  unsigned spin = 0;
  Clock::time_point drawnAt{};
};

State& state() {
  static State s;
  return s;
}

constexpr char kSpinner[] = {'|', '/', '-', '\\'};

// Set once a stream had no room on the way out: it is the null device from then on.
std::atomic<bool> streamGaveUp[3];

// A write on the way out: pieces no larger than a pipe takes at once, each only
// once poll says there is room, within kLeavingWait. A stream without room is
// put on the null device, so that no later write (ours, stdio's) waits on it.
Error leavingWrite(int fd, std::string_view text, std::string_view name) {
  if (fd < 0 || fd > 2 || streamGaveUp[fd].load()) return filetool::WriteAll(fd, text, name);
  const auto until = Clock::now() + kLeavingWait;
  while (!text.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    const int rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p.revents & POLLOUT) == 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
      }
      streamGaveUp[fd].store(true);
      return Errorf("write %s: no room within %d s on the way out", std::string(name),
                    static_cast<int>(kLeavingWait.count()));
    }
    const ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return filetool::SysError("write", std::string(name), errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error writeOut(int fd, std::string_view text, std::string_view name) {
  return Leaving() ? leavingWrite(fd, text, name) : filetool::WriteAll(fd, text, name);
}

// The state's lock; on the way out it is waited for only kLeavingWait, and once
// it could not be had it is not waited for again.
std::atomic<bool> lockGaveUp{false};
class Guard {
 public:
  explicit Guard(State& s) : s_(s) {
    if (!Leaving()) {
      s_.mu.lock();
      owns_ = true;
    } else if (!lockGaveUp.load()) {
      owns_ = s_.mu.try_lock_for(kLeavingWait);
      if (!owns_) lockGaveUp.store(true);
    }
  }
  ~Guard() {
    if (owns_) s_.mu.unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool owns() const { return owns_; }

 private:
  State& s_;
  bool owns_ = false;
};

void lift(State& s) {
  if (!s.shown) return;
  (void)writeOut(2, "\r\033[K", "stderr");
  s.shown = false;
}

void draw(State& s) {
  const std::string& text = s.text.empty() ? s.childText : s.text;
  if (text.empty() || s.midLine) return;
  std::string line = "\r\033[K";
  line += kSpinner[s.spin++ % sizeof kSpinner];
  line += ' ';
  line += text;
  (void)writeOut(2, line, "stderr");
  s.shown = true;
  s.drawnAt = Clock::now();
}

}  // namespace

void Enable(bool terminal) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return;
  s.enabled = terminal;
  if (terminal) return;
  lift(s);
  s.text.clear();
  s.childText.clear();
}

bool Enabled() {
  Guard lock(state());
  return lock.owns() && state().enabled;
}

void Set(std::string text) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return;
  if (!s.enabled) return;
  s.text = std::move(text);
  if (s.shown && Clock::now() - s.drawnAt < std::chrono::milliseconds(100)) return;
  draw(s);
}

void Clear() {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return;
  lift(s);
  s.text.clear();
  s.lastEcho.clear();
}

void SetChild(std::string text) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return;
  if (!s.enabled) return;
  s.childText = std::move(text);
  if (!s.text.empty()) return;  // a wait holds the line
  if (s.shown && Clock::now() - s.drawnAt < std::chrono::milliseconds(100)) return;
  draw(s);
}

void ClearChild() {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return;
  if (s.childText.empty()) return;
  s.childText.clear();
  if (s.text.empty()) lift(s);
}

void Write(int fd, std::string_view text, std::string_view name) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) {
    (void)writeOut(fd, text, name);  // the line's holder is stuck: no line to lift
    return;
  }
  const bool redraw = s.shown;
  lift(s);
  (void)writeOut(fd, text, name);  // a failed console write is not reported
  if (!text.empty()) s.midLine = text.back() != '\n';
  if (redraw) draw(s);
}

bool Folds(std::string_view line) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return false;
  const bool same = !s.text.empty() && line == s.lastEcho;
  s.lastEcho = line;
  return same;
}

}  // namespace orvex::ostool::status
