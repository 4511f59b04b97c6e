// ShellQuote against a real bash. The input, cut at its first NUL (no command-line
// value can hold one), is quoted and handed to one long-lived bash as the argument
// of a function that prints its argument count and arguments NUL-terminated: bash
// must read back exactly one word, the value itself (none for the empty value,
// which by design stays empty). Also: a value made only of the safe characters
// comes back unchanged, and any other value is quoted. A quote left open shows as
// bash sleeping in a read of its input without having answered.
//
// Should the quoting ever break, the text that escapes runs in a restricted bash with
// no PATH and without `kill` or `history`, in an empty directory, so that it cannot
// reach anything outside.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "host/quoting.h"

namespace {

constexpr int kPollMs = 1000;

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_@%+=:,./-", c) != nullptr;
}

class Bash {
 public:
  explicit Bash(const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fuzz::Fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("--norc"), const_cast<char*>("--noprofile"),
                    const_cast<char*>("-r"), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/nonexistent"), const_cast<char*>("HOME=/nonexistent"),
                    const_cast<char*>("LC_ALL=C.UTF-8"), nullptr};
    if (posix_spawn(&pid_, "/bin/bash", &fa, nullptr, argv, envp) != 0) fuzz::Fail("cannot start /bin/bash");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send("enable -n kill history\nq() { printf '%s\\0' \"$#\" \"$@\"; }\n");
  }

  // The words bash makes of `q <quoted>`.
  std::vector<std::string> words(const std::string& quoted) {
    send("q " + quoted + "\n");
    const std::string count = field(quoted);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 6) {
      fuzz::Fail("bash answered " + fuzz::Printable(count) + " for " + fuzz::Printable(quoted));
    }
    std::vector<std::string> out(std::stoul(count));
    for (std::string& w : out) w = field(quoted);
    return out;
  }

 private:
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(to_, s.data(), s.size());
      if (n <= 0) fuzz::Fail("bash stopped reading");
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string field(const std::string& quoted) {
    int idle = 0;
    for (;;) {
      if (size_t z = buf_.find('\0'); z != std::string::npos) {
        std::string f = buf_.substr(0, z);
        buf_.erase(0, z + 1);
        return f;
      }
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fuzz::Fail("poll on bash's output failed");
      if (ready == 0) {
        // No deadline on the clock (a stalled machine would trip it): bash is stuck
        // only when it sits waiting for more input without having answered.
        idle = waitsForInput() ? idle + 1 : 0;
        if (idle == 2) fuzz::Fail("bash waits for more input after " + fuzz::Printable(quoted) + ": a quote was left open");
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) fuzz::Fail("bash ended");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether bash sleeps in a read of its standard input, its only pipe to read.
  bool waitsForInput() const {
    const std::string stat = procText("stat");
    const size_t paren = stat.rfind(')');
    const bool sleeping = paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
    return sleeping && procText("wchan").find("pipe_read") != std::string::npos;
  }

  // A file of bash's /proc directory, or "gone".
  std::string procText(const std::string& what) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/" + what;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "gone";
    char text[512] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string s(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

fuzz::TempDir* dir;
Bash* bash;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);  // a bash that died shows as a failed write
  dir = new fuzz::TempDir("quote");
  bash = new Bash(dir->path(""));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, value.find('\0'));

  const std::string quoted = orvex::ostool::ShellQuote(value);
  bool allSafe = true;
  for (char c : value) allSafe = allSafe && safe(c);
  if (allSafe && quoted != value) fuzz::Fail("a plain value was changed: " + fuzz::Printable(value));
  if (!allSafe && (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'')) {
    fuzz::Fail("a value that needs quotes was not quoted: " + fuzz::Printable(value));
  }

  const std::vector<std::string> words = bash->words(quoted);
  const size_t want = value.empty() ? 0 : 1;
  if (words.size() != want || (want == 1 && words[0] != value)) {
    std::string got;
    for (const std::string& w : words) got += " " + fuzz::Printable(w);
    fuzz::Fail("bash read back" + got + " for " + fuzz::Printable(value) + " quoted as " + fuzz::Printable(quoted));
  }
  return 0;
}
