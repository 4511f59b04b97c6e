#include "host/filetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvex::filetool {
namespace {

Error notRegular(std::string_view path, mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of unknown type";
  return Errorf("open %s: not a regular file (%s)", path, kind);
}

}  // namespace

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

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
    return Errorf("close: %s", ErrnoText(errno));
  }
  return {};
}

std::pair<File, Error> OpenRegular(const std::string& path, int flags, mode_t mode) {
  struct stat st;
  // Looked at before the open too: opening a device can do something by itself.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {File(), notRegular(path, st.st_mode)};
  File f(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!f.valid()) return {File(), SysError("open", path, errno)};
  // The path may have been replaced in between; the descriptor tells the truth.
  if (::fstat(f.fd(), &st) != 0) return {File(), SysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {File(), notRegular(path, st.st_mode)};
  const int fl = ::fcntl(f.fd(), F_GETFL);
  if (fl < 0 || ::fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return {File(), SysError("fcntl", path, errno)};
  return {std::move(f), Error()};
}

int ReadAll(int fd, std::string& out) {
  struct stat st;
  // The size is a hint only: the file may grow or shrink while it is read.
  const size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  size_t len = out.size();
  out.resize(len + hint);
  for (;;) {
    if (len == out.size()) out.resize(2 * out.size());
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(len);
      return err;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return 0;
}

std::pair<std::string, Error> ReadFile(const std::string& path) {
  auto [f, err] = OpenRegular(path);
  if (err) return {std::string(), err};
  std::string text;
  if (const int rc = ReadAll(f.fd(), text)) return {std::string(), SysError("read", path, rc)};
  return {std::move(text), Error()};
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {false, SysError("stat", path, errno)};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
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
    return SysError("mkdir", path, err);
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
  if (fd < 0) return {File(), SysError("open", path, errno)};
  return {File(fd), Error()};
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("write", name, n == 0 ? EIO : errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

BufferedWriter::BufferedWriter(int fd, std::string name, size_t capacity)
    : fd_(fd), name_(std::move(name)), cap_(capacity), buf_(new char[capacity]) {}

void BufferedWriter::writeSlow(const char* p, size_t n) {
  writeOut(buf_.get(), size_);
  size_ = 0;
  if (n >= cap_) {  // no point in copying what fills the whole buffer
    writeOut(p, n);
    return;
  }
  std::memcpy(buf_.get(), p, n);
  size_ = n;
}

void BufferedWriter::writeOut(const char* p, size_t n) {
  if (err_ || n == 0 || fd_ < 0) return;  // without a descriptor it drops what it is given
  err_ = WriteAll(fd_, {p, n}, name_);
}

Error BufferedWriter::Flush() {
  writeOut(buf_.get(), size_);
  size_ = 0;
  return err_;
}

bool OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open by now.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return false;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return true;
}

}  // namespace orvex::filetool
