/*
 * Puts a tag before each non-empty line of a console message and writes the result to standard
 * output or standard error, with a copy to the transcript. emit chooses tag, body format and
 * stream by level and leaves the line work to wrap. The tags are process-wide and unlocked, so
 * Init belongs before other threads print. QuietLines raises a shared counter that mutes
 * everything but errors, and StdoutToStderr redirects descriptor 1 itself, beneath all of this.
 */
#include "host/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "host/exit.h"
#include "host/filetool.h"
#include "host/secrets.h"
#include "host/status_line.h"
#include "host/transcript.h"
#include "host/strings.h"

namespace orvex::output {
namespace {

constexpr char kEsc = 27;

struct Tags {
  bool outColor = true;  // standard output's lines: info and warnings
  bool errColor = true;  // standard error's: errors
  std::string info, warn, error;
};

// The streams are decided apart: makeTags(false, true) gives a plain [I] and [W] but a coloured
// [E], as suits a piped standard output.
Tags makeTags(bool outColor, bool errColor) {
  Tags t;
  t.outColor = outColor;
  t.errColor = errColor;
  t.info = outColor ? fmt::sprintf("%c[1;42;32m[I]%c[0m", kEsc, kEsc) : "[I]";
  t.warn = outColor ? fmt::sprintf("%c[5;40;33m[W]%c[0m", kEsc, kEsc) : "[W]";
  t.error = errColor ? fmt::sprintf("%c[5;43;31m[E]%c[0m", kEsc, kEsc) : "[E]";
  return t;
}

// Built on first use, with colour on for both streams until Init assigns new tags.
Tags& tags() {
  static Tags t = makeTags(true, true);
  return t;
}

std::string wrap(std::string_view header, std::string_view body, std::string_view s, bool color);

}  // namespace

void Init(bool color) { tags() = makeTags(color, color); }

void Init(bool stdoutColor, bool stderrColor) { tags() = makeTags(stdoutColor, stderrColor); }

// An explicit always or never beats both environment settings; under auto, noColor beats
// cliColorForce.
bool ColorOn(ColorFlag flag, bool noColor, bool cliColorForce, bool terminal) {
  switch (flag) {
    case ColorFlag::Never: return false;
    case ColorFlag::Always: return true;
    case ColorFlag::Auto: return !noColor && (cliColorForce || terminal);
    case ColorFlag::Unset: break;
  }
  // Without a flag the terminal is not consulted: colour stays on even in a pipe unless noColor is
  // set.
  return !noColor;
}

// The last flag wins, so "--color never --color=always" gives Always. An unknown last value gives
// Unset even after a valid one, and a final "--color" without a value is ignored.
ColorFlag FindColorFlag(int argc, const char* const* argv) {
  std::string_view value;
  bool found = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--color" && i + 1 < argc) {
      // Stepping over the value keeps it from being read as an option: in "--color --" the "--" is
      // the value and does not end the scan.
      value = argv[++i];
      found = true;
    } else if (a.starts_with("--color=")) {
      value = a.substr(8);
      found = true;
    }
  }
  if (!found) return ColorFlag::Unset;
  if (value == "auto") return ColorFlag::Auto;
  if (value == "always") return ColorFlag::Always;
  if (value == "never") return ColorFlag::Never;
  return ColorFlag::Unset;
}

const std::string& headerInfo() { return tags().info; }
const std::string& headerWarn() { return tags().warn; }
const std::string& headerError() { return tags().error; }

std::string wrapper(std::string_view header, std::string_view body, std::string_view s) {
  return wrap(header, body, s, tags().outColor);
}

namespace {

// Empty lines stay bare: without colour, "a\r\n\nb" under [I] becomes "[I] a\n\n[I] b". A trailing
// newline is kept and gets no tag after it.
std::string wrap(std::string_view header, std::string_view body, std::string_view s, bool color) {
  std::string out;
  out.reserve(s.size() + 32);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view piece = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    line.reserve(piece.size());
    for (char c : piece) {
      if (c != '\r') line += c;
    }
    if (!line.empty()) {
      if (color) {
        // `body` is the printf format and the line only an argument, so a percent sign in the
        // message is printed as it is.
        out += fmt::sprintf(body, header, kEsc, line, kEsc);
      } else {
        out += header;
        out += ' ';
        out += line;
      }
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

namespace detail {

// A count, not a flag, so that nested QuietLines objects keep the quiet until the last one is
// gone.
int& quietLines() {
  static int n = 0;
  return n;
}

void emit(Level level, std::string_view text, bool newline) {
  if (ostool::ExitingElsewhere()) return;
  // Muted text returns before the transcript call, so it is missing there as well.
  if (level != kError && quietLines() > 0) return;
  const Tags& t = tags();
  std::string out;
  int fd = STDOUT_FILENO;
  switch (level) {
    case kInfo: out = wrap(t.info, kBodyInfo, text, t.outColor); break;
    case kWarn: out = wrap(t.warn, kBodyWarn, text, t.outColor); break;
    case kError:
      out = wrap(t.error, kBodyError, text, t.errColor);
      fd = STDERR_FILENO;
      break;
  }
  if (newline) out += '\n';
  const char* name = fd == STDERR_FILENO ? "stderr" : "stdout";
  ostool::transcript::Add(name, out);
  (void)ostool::status::Write(fd, out, name);  // a failed console write is not reported
}

}  // namespace detail

QuietLines::QuietLines() { ++detail::quietLines(); }
QuietLines::~QuietLines() { --detail::quietLines(); }

void ErrorHints(const Error& err) {
  for (const std::string& hint : err.hints()) Errorln("  " + ostool::EscapeControl(ostool::Masked(hint)));
  // Last, where the whole story of the failure is kept.
  if (const std::string path = ostool::transcript::Path(); !path.empty()) Errorln("  transcript: " + path);
}

namespace {
// Both library buffers are emptied, since buffered text goes wherever descriptor 1 points at the
// time of the flush.
void flushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}
}  // namespace

StdoutToStderr::StdoutToStderr(bool active) {
  if (!active) return;
  flushStdout();
  // The minimum of 3 keeps the copy off the standard descriptors even if one is closed. If the
  // copy fails, nothing is redirected and Restore does nothing.
  saved_ = filetool::File(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (saved_.valid()) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void StdoutToStderr::Restore() {
  if (!saved_.valid()) return;
  // Text buffered during the redirection must leave before descriptor 1 is switched back, or it
  // would land on standard output.
  flushStdout();
  ::dup2(saved_.fd(), STDOUT_FILENO);
  saved_ = filetool::File();
}

}  // namespace orvex::output
