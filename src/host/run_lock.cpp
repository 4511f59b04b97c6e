#include "host/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "host/filetool.h"

namespace orvex::ostool {
namespace {

// The pid the holder wrote; it may be a moment late, so a few short tries.
int readHolder(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    int pid = 0;
    if (n > 0) {
      std::string_view text(buf, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (ec == std::errc() && ptr == text.data() + text.size() && pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace

Error TakeRunLock(const std::string& path, int& holder) {
  holder = 0;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // /run/lock is world-writable with the sticky bit wherever the system makes it.
    if (Error err = filetool::MkdirAll(path.substr(0, slash), 01777)) return err;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return filetool::SysError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("open %s: not a regular file", path);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      holder = readHolder(fd);
      ::close(fd);
      return Errorf("another orvex-installer is running (pid %d)", holder);
    }
    ::close(fd);
    return filetool::SysError("lock", path, err);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return filetool::SysError("write", path, err);
  }
  // Held until the process ends: the descriptor is never closed.
  return {};
}

}  // namespace orvex::ostool
