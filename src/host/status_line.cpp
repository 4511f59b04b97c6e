#include "host/status_line.h"

#include <chrono>
#include <mutex>

#include "host/filetool.h"

namespace orvex::ostool::status {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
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

void lift(State& s) {
  if (!s.shown) return;
  (void)filetool::WriteAll(2, "\r\033[K", "stderr");
  s.shown = false;
}

void draw(State& s) {
  const std::string& text = s.text.empty() ? s.childText : s.text;
  if (text.empty() || s.midLine) return;
  std::string line = "\r\033[K";
  line += kSpinner[s.spin++ % sizeof kSpinner];
  line += ' ';
  line += text;
  (void)filetool::WriteAll(2, line, "stderr");
  s.shown = true;
  s.drawnAt = Clock::now();
}

}  // namespace

void Enable(bool terminal) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.enabled = terminal;
  if (terminal) return;
  lift(s);
  s.text.clear();
  s.childText.clear();
}

bool Enabled() {
  std::lock_guard lock(state().mu);
  return state().enabled;
}

void Set(std::string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.enabled) return;
  s.text = std::move(text);
  if (s.shown && Clock::now() - s.drawnAt < std::chrono::milliseconds(100)) return;
  draw(s);
}

void Clear() {
  State& s = state();
  std::lock_guard lock(s.mu);
  lift(s);
  s.text.clear();
  s.lastEcho.clear();
}

void SetChild(std::string text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.enabled) return;
  s.childText = std::move(text);
  if (!s.text.empty()) return;  // a wait holds the line
  if (s.shown && Clock::now() - s.drawnAt < std::chrono::milliseconds(100)) return;
  draw(s);
}

void ClearChild() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.childText.empty()) return;
  s.childText.clear();
  if (s.text.empty()) lift(s);
}

void Write(int fd, std::string_view text, std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const bool redraw = s.shown;
  lift(s);
  (void)filetool::WriteAll(fd, text, name);  // a failed console write is not reported
  if (!text.empty()) s.midLine = text.back() != '\n';
  if (redraw) draw(s);
}

bool Folds(std::string_view line) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const bool same = !s.text.empty() && line == s.lastEcho;
  s.lastEcho = line;
  return same;
}

}  // namespace orvex::ostool::status
