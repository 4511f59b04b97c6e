#include "host/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "host/filetool.h"
#include "host/strings.h"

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

// A holder that is gone (or a zombie not yet reaped) left the lock to the
// processes it started.
bool alive(int pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const filetool::File f(::open(path, O_RDONLY | O_CLOEXEC));
  char buf[512];
  const ssize_t n = f.valid() ? ::read(f.fd(), buf, sizeof buf) : -1;
  if (n <= 0) return true;  // cannot tell: the one that took it is taken as alive
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  return close == std::string_view::npos || close + 2 >= text.size() ||
         (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

}  // namespace

Error TakeRunLock(const std::string& path, int& holder) {
  holder = 0;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // /run/lock is world-writable with the sticky bit wherever the system makes it.
    if (Error err = filetool::MkdirAll(path.substr(0, slash), 01777)) return err;
  }
  auto [lock, err] = filetool::OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (err) return err;
  // The directory is open to everyone: a file planted there, or a second name of
  // another file, must not be written to.
  struct stat st {};
  if (::fstat(lock.fd(), &st) != 0) return filetool::SysError("stat", path, errno);
  if (st.st_uid != ::geteuid()) {
    return Errorf("run lock %s is not owned by %s; remove it if no install runs",
                  path, ::geteuid() == 0 ? std::string("root") : Sprintf("uid %d", ::geteuid()));
  }
  if (st.st_nlink != 1) {
    return Errorf("run lock %s has %d names (hard links); remove it if no install runs", path,
                  static_cast<long>(st.st_nlink));
  }
  while (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      holder = readHolder(lock.fd());
      if (holder > 0 && !alive(holder)) {
        return Errorf("another orvex-installer is running (processes of run %d, which has ended, still hold the lock)",
                      holder);
      }
      return Errorf("another orvex-installer is running (pid %d)", holder);
    }
    return filetool::SysError("lock", path, errno);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd(), 0) != 0 ||
      ::pwrite(lock.fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return filetool::SysError("write", path, errno);
  }
  // Held until the last process of the run ends: the descriptor is never closed
  // and every child inherits it, so a run killed outright still holds the lock
  // while anything it started runs on.
  if (::fcntl(lock.fd(), F_SETFD, 0) != 0) return filetool::SysError("lock", path, errno);
  lock.Release();
  return {};
}

}  // namespace orvex::ostool
