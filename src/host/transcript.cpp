#include "host/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "host/filetool.h"
#include "host/secrets.h"

namespace orvex::ostool::transcript {
namespace {

// A line longer than this is written in pieces: a child that never ends its line
// must not grow the pending text without bound.
constexpr std::size_t kLongestLine = 64 * 1024;

struct State {
  std::mutex mu;
  filetool::File file;
  std::string path;
  std::vector<std::string> forms;
  std::size_t limit = kDefaultSizeLimit;
  std::size_t written = 0;
  bool cut = false;
  Error lost;  // the write that failed: what followed it is not in the file
};

State& state() {
  static auto* s = new State;  // never destroyed: written until the process ends
  return *s;
}

std::atomic<bool> active{false};

std::string stamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld ", ts.tv_nsec / 1000000);
  return buf;
}

// Writes the lines of `text`; the caller holds the lock.
void writeLocked(State& s, std::string_view source, std::string_view text) {
  if (!s.file.valid()) return;
  std::string out;
  const std::string when = stamp();
  // `text` is whole lines without the last one's line break: "" is one blank line.
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += when;
    out += '[';
    out.append(source);
    out += "] ";
    out += Masked(Plain(text.substr(start, end - start)), s.forms);  // one pass: overlaps stay hidden
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (s.written + out.size() > s.limit) {
    // A child that prints without end must not fill the disk through us.
    out = fmt::format("{}[run] transcript cut here: it reached its size limit of {} bytes\n", when, s.limit);
    s.cut = true;
  }
  // A transcript that cannot be written is given up, not reported on every line;
  // the run says so once, at its end.
  if (Error err = filetool::WriteAll(s.file.fd(), out, s.path)) {
    s.lost = std::move(err);
    s.file = filetool::File();
    active.store(false);
    return;
  }
  s.written += out.size();
  if (s.cut) {
    s.file = filetool::File();
    active.store(false);
  }
}

// Where `text` may be cut so that no secret form is split: before the longest
// tail that could be the start of a form, and never inside a form it holds whole.
std::size_t safeCut(std::string_view text, const std::vector<std::string>& forms) {
  std::size_t cut = text.size();
  for (const std::string& f : forms) {
    for (std::size_t k = std::min(f.size() - 1, text.size()); k > 0; --k) {
      if (text.compare(text.size() - k, k, f, 0, k) == 0) {
        cut = std::min(cut, text.size() - k);
        break;
      }
    }
  }
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const std::string& f : forms) {
      for (auto pos = text.find(f); pos != std::string_view::npos && pos < cut; pos = text.find(f, pos + 1)) {
        if (pos + f.size() > cut) {
          cut = pos;
          moved = true;
        }
      }
    }
  }
  return cut;
}

}  // namespace

std::string Plain(std::string_view line) {
  // The text after the last carriage return is what stayed on the screen, unless
  // nothing followed it ("text\r" of a terminal's line end).
  std::string_view shown = line;
  while (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
  if (auto cr = shown.rfind('\r'); cr != std::string_view::npos) shown.remove_prefix(cr + 1);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\033') {
      out += shown[i];
      continue;
    }
    if (i + 1 < shown.size() && shown[i + 1] == '[') {
      // A control sequence: parameters and intermediates up to a final byte @..~.
      i += 2;
      while (i < shown.size() && (static_cast<unsigned char>(shown[i]) < 0x40 || shown[i] > '~')) ++i;
    } else if (i + 1 < shown.size() && shown[i + 1] == ']') {
      // An operating system command (a window title): up to BEL or ESC \.
      i += 2;
      while (i < shown.size() && shown[i] != '\a' && !(shown[i] == '\033' && i + 1 < shown.size() && shown[i + 1] == '\\')) ++i;
      if (i < shown.size() && shown[i] == '\033') ++i;
    } else {
      // Any other escape: intermediates (blank to /), then its final byte.
      ++i;
      while (i < shown.size() && shown[i] >= ' ' && shown[i] <= '/') ++i;
    }
  }
  return out;
}

Error Open(const std::string& path, std::string_view header) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file.valid()) return Error("transcript: already open");
  s.written = 0;
  s.cut = false;
  s.lost = Error();
  filetool::File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return filetool::SysError("transcript", path, errno);
  s.file = std::move(f);
  s.path = path;
  writeLocked(s, "run", header);
  active.store(s.file.valid());
  return {};
}

bool Active() { return active.load(std::memory_order_relaxed); }

void SetSizeLimit(std::size_t bytes) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.limit = bytes;
}

Error Lost() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.lost;
}

bool Cut() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.cut;
}

std::string Path() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.file.valid() ? s.path : std::string();
}

void AddSecrets(const std::vector<std::string>& forms) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const std::string& f : forms) {
    if (!f.empty()) s.forms.push_back(f);
  }
}

namespace {
void addLines(std::string_view source, std::string_view lines) {
  State& s = state();
  std::lock_guard lock(s.mu);
  writeLocked(s, source, lines);
}
}  // namespace

void Add(std::string_view source, std::string_view text) {
  if (!Active() || text.empty()) return;
  if (text.back() == '\n') text.remove_suffix(1);
  addLines(source, text);
}

void Discard() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.file.valid()) return;
  active.store(false);
  ::unlink(s.path.c_str());
  s.file = filetool::File();
}

void Stream::Add(std::string_view chunk) {
  if (!Active()) return;
  pending_.append(chunk);
  const std::size_t lastNl = pending_.rfind('\n');
  if (lastNl != std::string::npos) {
    // A read that is, or ends in, a blank line keeps it.
    addLines(source_, std::string_view(pending_).substr(0, lastNl));
    pending_.erase(0, lastNl + 1);
    held_ = 0;
  }
  if (pending_.size() >= kLongestLine) Release();
}

void Stream::Release() {
  if (!Holding()) return;
  std::vector<std::string> forms = MaskValues();
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    forms.insert(forms.end(), s.forms.begin(), s.forms.end());
  }
  const std::size_t cut = safeCut(pending_, forms);
  if (cut > 0) {
    transcript::Add(source_, std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
  }
  held_ = pending_.size();
}

void Stream::Flush() {
  held_ = 0;
  if (pending_.empty()) return;
  transcript::Add(source_, pending_);
  pending_.clear();
}

}  // namespace orvex::ostool::transcript
