#include "host/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "host/filetool.h"

namespace orvex::output {
namespace {

constexpr char ESC = 27;

struct Tags {
  bool color = true;
  std::string info, warn, error;
};

Tags makeTags(bool color) {
  Tags t;
  t.color = color;
  if (color) {
    t.info = fmt::sprintf("%c[1;42;32m[I]%c[0m", ESC, ESC);
    t.warn = fmt::sprintf("%c[5;40;33m[W]%c[0m", ESC, ESC);
    t.error = fmt::sprintf("%c[5;43;31m[E]%c[0m", ESC, ESC);
  } else {
    t.info = "[I]";
    t.warn = "[W]";
    t.error = "[E]";
  }
  return t;
}

Tags& tags() {
  static Tags t = makeTags(true);
  return t;
}

}  // namespace

void Init(bool color) { tags() = makeTags(color); }

const std::string& headerInfo() { return tags().info; }
const std::string& headerWarn() { return tags().warn; }
const std::string& headerError() { return tags().error; }

std::string wrapper(std::string_view header, std::string_view body, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 32);
  const bool color = tags().color;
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
        out += fmt::sprintf(body, header, ESC, line, ESC);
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

namespace detail {

void emit(Level level, std::string_view text, bool newline) {
  const Tags& t = tags();
  std::string out;
  int fd = STDOUT_FILENO;
  switch (level) {
    case kInfo: out = wrapper(t.info, bodyInfo, text); break;
    case kWarn: out = wrapper(t.warn, bodyWarn, text); break;
    case kError:
      out = wrapper(t.error, bodyError, text);
      fd = STDERR_FILENO;
      break;
  }
  if (newline) out += '\n';
  // A failed console write is not reported.
  (void)filetool::WriteAll(fd, out, fd == STDERR_FILENO ? "stderr" : "stdout");
}

}  // namespace detail

namespace {
void flushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}
}  // namespace

StdoutToStderr::StdoutToStderr(bool active) {
  if (!active) return;
  flushStdout();
  saved_ = filetool::File(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (saved_.valid()) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void StdoutToStderr::Restore() {
  if (!saved_.valid()) return;
  flushStdout();
  ::dup2(saved_.fd(), STDOUT_FILENO);
  saved_ = filetool::File();
}

}  // namespace orvex::output
