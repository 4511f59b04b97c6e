#include "host/status_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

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

// The terminal's width now (it may have been resized since the last draw), 0 when
// it cannot be told.
std::size_t terminalColumns() {
  winsize ws{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

// The code point at `i` of UTF-8 text and its length; a stray byte is one of its own.
std::pair<char32_t, std::size_t> decode(std::string_view t, std::size_t i) {
  const auto b = static_cast<unsigned char>(t[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n == 1 || i + n > t.size()) return {b, 1};
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(t[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

// East Asian wide and full-width characters take two columns.
std::size_t columnsOf(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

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
  // A line longer than the terminal would wrap, and the next redraw would clear
  // only its last row. The last column stays free: some terminals wrap there.
  const std::size_t cols = terminalColumns();
  line += cols > 3 ? Fit(text, cols - 3) : text;
  (void)writeOut(2, line, "stderr");
  s.shown = true;
  s.drawnAt = Clock::now();
}

}  // namespace

std::string Fit(std::string_view text, std::size_t columns) {
  if (columns == 0) return std::string(text);
  std::size_t used = 0;
  std::size_t cutAt = std::string_view::npos;  // where "..." would start
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = decode(text, i);
    const std::size_t w = columnsOf(c);
    if (cutAt == std::string_view::npos && used + w + 3 > columns) cutAt = i;
    if (used + w > columns) {
      // Too narrow for the mark: as much as fits.
      if (columns < 3) return std::string(text.substr(0, i));
      return std::string(text.substr(0, cutAt)) + "...";
    }
    used += w;
    i += n;
  }
  return std::string(text);
}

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

Error Write(int fd, std::string_view text, std::string_view name) {
  State& s = state();
  Guard lock(s);
  if (!lock.owns()) return writeOut(fd, text, name);  // the line's holder is stuck: no line to lift
  const bool redraw = s.shown;
  lift(s);
  Error err = writeOut(fd, text, name);
  if (!text.empty()) s.midLine = text.back() != '\n';
  if (redraw) draw(s);
  return err;
}

bool MidLine() {
  State& s = state();
  Guard lock(s);
  return lock.owns() && s.midLine;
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
