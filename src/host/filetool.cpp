/*
 * Wraps POSIX file calls so that a failure comes back as a value. Opening goes through
 * OpenRegularFile, which reports raw fields; OpenRegular turns them into an error text for
 * ReadFile, while ReadRegular copies them into a FileText. ReadAll and ReadRegular share one
 * growing-buffer loop, readBounded; ReadChunks reuses the caller's buffer instead. Writing rests
 * on WriteAll, which BufferedWriter calls when its buffer overflows or is flushed. An errno is
 * taken before another system call can overwrite it.
 */
#include "host/filetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace orvex::filetool {
namespace {

// The mode comes from stat or fstat, so a symbolic link shows up as its target and needs no case
// here.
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

Error SysError(std::string_view op, int err) { return Errorf("%s: %s", op, ErrnoText(err)); }

// Without the self check, an object assigned to itself would close its descriptor and then keep
// the closed number.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// A close error is lost here. A caller that needs it calls Close first, which leaves -1 behind, so
// nothing is closed twice.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::Close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) {
    return SysError("close", errno);
  }
  return {};
}

// A failed first stat is not an error yet: with O_CREAT the path may well be absent, and otherwise
// the open fails too and supplies the errno.
OpenedFile OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  OpenedFile o;
  // Looked at before the open too: opening a device can do something by itself.
  if (::stat(path.c_str(), &o.st) == 0 && !S_ISREG(o.st.st_mode)) {
    o.notRegular = true;
    return o;
  }
  o.file = File(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!o.file.valid()) {
    // errno still belongs to the open: the File assigned over was empty and the temporary has
    // given up its descriptor, so neither ran a close.
    o.errnum = errno;
    return o;
  }
  // The path may have been replaced in between; the descriptor tells the truth.
  if (::fstat(o.file.fd(), &o.st) != 0) {
    o.errnum = errno;
    o.op = "stat";
  } else if (!S_ISREG(o.st.st_mode)) {
    o.notRegular = true;
  } else if (const int fl = ::fcntl(o.file.fd(), F_GETFL);
             fl < 0 || ::fcntl(o.file.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    o.errnum = errno;
    o.op = "fcntl";
  }
  // A refusal after the open closes the descriptor here, so the caller gets a valid file only
  // together with ok().
  if (!o.ok()) o.file = File();
  return o;
}

std::pair<File, Error> OpenRegular(const std::string& path, int flags, mode_t mode) {
  OpenedFile o = OpenRegularFile(path, flags, mode);
  // notRegular is set only after a stat or fstat that succeeded, so st holds the mode that names
  // the kind.
  if (o.notRegular) return {File(), notRegular(path, o.st.st_mode)};
  if (o.errnum != 0) return {File(), SysError(o.op, path, o.errnum)};
  return {std::move(o.file), Error()};
}

namespace {

// Reads `fd` to its end into `out` (appended), stopping once it holds more than
// `limit` bytes of the file: 0 or the errno of the failed read.
int readBounded(int fd, std::string& out, long long limit, bool& over) {
  struct stat st;
  // The size is a hint only: the file may grow or shrink while it is read.
  const long long size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<long long>(st.st_size) : 0;
  const size_t start = out.size();
  // One byte more than the limit tells "exactly full" from "too large". With a limit of 100 the
  // cap is 101: a file of 100 bytes ends with a read of 0, while a 101st byte fills the cap and
  // sets `over`.
  const size_t cap = limit == kNoLimit ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit) + 1;
  size_t len = start;
  // The spare byte leaves room for the read that finds the end: a 10-byte file gets 11 bytes, so
  // the second read returns 0 without growing the buffer. Files that report no size start with
  // 4096.
  out.resize(start + std::min<size_t>(size > 0 ? static_cast<size_t>(size) + 1 : 4096, cap));
  over = false;
  for (;;) {
    // A full buffer has to grow before the read, because a read into zero bytes returns 0 and
    // would pass for the end of the file.
    if (len == out.size()) {
      if (len - start >= cap) {
        over = true;
        break;
      }
      out.resize(start + std::min(2 * (len - start), cap));
    }
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the resize, which may change errno. The bytes read before the failure stay in
      // `out`.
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

}  // namespace

Error ReadAll(int fd, std::string& out, std::string_view name) {
  bool over = false;
  if (const int err = readBounded(fd, out, kNoLimit, over)) return SysError("read", name, err);
  return {};
}

// The view given to `receive` is valid only during that call, since the next read overwrites
// `buf`. `buf` must not be empty: a read of zero bytes returns 0 and would end the loop at once.
Error ReadChunks(int fd, std::span<char> buf, std::string_view name,
                 const std::function<Error(std::string_view)>& receive) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", name, errno);
    if (n == 0) return {};
    if (Error err = receive(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

std::string FileText::Reason() const {
  if (errnum != 0) return ErrnoText(errnum);
  if (notRegular) return "not a regular file";
  if (tooLarge) return Sprintf("more than the %d bytes allowed", limit);
  return {};
}

FileText ReadRegular(const std::string& path, long long limit, int flags) {
  FileText r;
  r.limit = limit;
  OpenedFile o = OpenRegularFile(path, flags);
  r.st = o.st;
  r.errnum = o.errnum;
  r.notRegular = o.notRegular;
  if (!o.ok()) return r;
  // The limit itself is allowed: with a limit of 100, a file of 100 bytes is read and one of 101
  // is refused.
  if (static_cast<long long>(o.st.st_size) > limit) {
    r.tooLarge = true;
    r.size = static_cast<long long>(o.st.st_size);
    return r;
  }
  bool over = false;
  r.errnum = readBounded(o.file.fd(), r.text, limit, over);
  // Taken before the text is cleared, so that a file that grew too large still reports the bytes
  // seen, limit + 1.
  r.size = static_cast<long long>(r.text.size());
  if (r.errnum != 0 || over) r.text.clear();
  r.tooLarge = over;  // it grew while being read
  return r;
}

std::pair<std::string, Error> ReadFile(const std::string& path) {
  auto [f, err] = OpenRegular(path);
  if (err) return {std::string(), err};
  std::string text;
  if (Error readErr = ReadAll(f.fd(), text, path)) return {std::string(), readErr};
  return {std::move(text), Error()};
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  // Only ENOENT counts as absent. A path that runs through a regular file, such as /a/file/x,
  // fails with ENOTDIR and is an error.
  return {false, SysError("stat", path, errno)};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // The stat succeeded and left no errno to report, so the reason is given outright.
    return SysError("mkdir", path, ENOTDIR);
  }

  // For "/a/b/" `end` becomes 4 and `start` 3, so the parent is the first 2 characters, "/a".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // A start of 0 is a relative name without a parent part, and 1 is an entry directly under the
  // root; neither has a parent to make.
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
  // open creates the file but no directories. A parent that exists without being a directory
  // passes this test and makes the open fail.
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
    // A write that returns 0 sets no errno, and going on would loop without progress.
    if (n <= 0) return SysError("write", name, n == 0 ? EIO : errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The class has no flushing destructor: the owner calls Flush before the writer goes away, or the
// buffered bytes are lost.
BufferedWriter::BufferedWriter(int fd, std::string name, size_t capacity)
    : fd_(fd), name_(std::move(name)), cap_(capacity), buf_(new char[capacity]) {}

// The held bytes go out first to keep the order. With a capacity of 4096 and 4000 bytes held, 200
// more cause a write of 4000, and the 200 start the buffer anew.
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
  // Emptied even after a failure: bytes that could not be written are dropped, not tried again.
  size_ = 0;
  return err_;
}

// The streams are opened without O_CLOEXEC, so programs started later inherit them as they would
// ordinary standard streams.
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
