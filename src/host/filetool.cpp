#include "host/filetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvex::filetool {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::error_code(err, std::system_category()).message());
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::Close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) {
    return Errorf("close: %s", std::error_code(errno, std::system_category()).message());
  }
  return {};
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {false, sysError("stat", path, errno)};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }

  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MkdirAll(path.substr(0, start - 1), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, err);
  }
  return {};
}

std::pair<File, Error> CreateFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {File(), Error("invalid path")};
  // A file directly under the root has the root as its parent.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);

  auto [exists, err] = PathExists(parent);
  if (err) return {File(), err};
  if (!exists) {
    if (Error mkErr = MkdirAll(parent, 0777)) return {File(), mkErr};
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {File(), sysError("open", path, errno)};
  return {File(fd), Error()};
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace orvex::filetool
