#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/error.h"

namespace orvex::filetool {

// An open file descriptor, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Error Close();
  // Gives up the descriptor, open, to a new owner.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// file the program opens later takes the place of a standard stream and gets
// its text. False when /dev/null cannot be opened.
bool OpenClosedStandardStreams();

// The text of errno `err` alone, e.g. "No such file or directory".
std::string ErrnoText(int err);

// The error "<op> <path>: <text of errno err>", e.g. "open /x: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int err);
// The error "<op>: <text of errno err>" of a call on no path, e.g. "setenv: Cannot allocate memory".
Error SysError(std::string_view op, int err);

// A regular file opened by OpenRegularFile, or why it was not: callers word the
// failure in their own terms from these fields.
struct OpenedFile {
  File file;
  struct stat st {};        // of the open file; of what is at the path when refused
  int errnum = 0;           // errno of the failed step, `op`: "open", "stat" or "fcntl"
  const char* op = "open";
  bool notRegular = false;  // something other than a regular file is at the path
  bool ok() const { return errnum == 0 && !notRegular; }
  bool missing() const { return errnum == ENOENT; }
};

// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and, for the open itself, O_NONBLOCK
// added), so that a FIFO without a writer or reader cannot block the program, and
// refuses anything but a regular file (with O_NOFOLLOW, a link fails the open). The
// descriptor returned blocks as usual. Never pass O_TRUNC: a path that is refused
// must be left as it is, so callers truncate after the check (ftruncate).
OpenedFile OpenRegularFile(const std::string& path, int flags = O_RDONLY, mode_t mode = 0);

// OpenRegularFile with its failure as an error naming the path ("open /x: No such
// file or directory", "open /x: not a regular file (a FIFO)").
std::pair<File, Error> OpenRegular(const std::string& path, int flags = O_RDONLY, mode_t mode = 0);

// Reads `fd` to its end, appending to `out`; a failed read is "read <name>: <reason>".
Error ReadAll(int fd, std::string& out, std::string_view name);

// Reads `fd` to its end, `buf.size()` bytes at a time, handing each block to
// `receive`; a failed read is "read <name>: <reason>", and an error of `receive`
// ends the reading and is returned.
Error ReadChunks(int fd, std::span<char> buf, std::string_view name,
                 const std::function<Error(std::string_view)>& receive);

inline constexpr long long kNoLimit = std::numeric_limits<long long>::max();

// A regular file read whole by ReadRegular, or why it was not.
struct FileText {
  std::string text;
  struct stat st {};
  int errnum = 0;           // errno of the failed open, stat or read
  bool notRegular = false;
  bool tooLarge = false;    // more bytes than `limit`: `size` is how many were seen
  long long size = 0;
  long long limit = kNoLimit;
  bool ok() const { return errnum == 0 && !notRegular && !tooLarge; }
  bool missing() const { return errnum == ENOENT; }
  // Why it was not read, without the path: "No such file or directory" as the
  // system words it, "not a regular file", "more than the N bytes allowed".
  std::string Reason() const;
};

// The regular file at `path` (opened by OpenRegularFile with `flags`), refused when
// it holds more than `limit` bytes: from its size before any of it is read, and
// again if it grows while it is read.
FileText ReadRegular(const std::string& path, long long limit = kNoLimit, int flags = O_RDONLY);

// The whole regular file at `path`, with its failure as an error naming the path.
std::pair<std::string, Error> ReadFile(const std::string& path);

// (true, no error) when the path exists (links followed); (false, no error) when it
// does not; (false, error) for any other failure.
std::pair<bool, Error> PathExists(const std::string& path);

// Makes `path` and every missing parent with `mode` (before the umask). An existing
// directory, or a link to one, is success.
Error MkdirAll(const std::string& path, mode_t mode);

// Creates missing parents (0777 before the umask), then opens the file read-write,
// created or truncated (0666 before the umask). A path without a slash fails with
// "invalid path".
std::pair<File, Error> CreateFile(const std::string& path);

// Writes all of `data`, going on after short writes and signals. A failure is
// "write <name>: <reason>" (EIO when the file takes no more bytes).
Error WriteAll(int fd, std::string_view data, std::string_view name);

// A write buffer over a descriptor it does not own. The first failed write sticks:
// nothing more is written, and every later Flush returns it.
class BufferedWriter {
 public:
  // `name` names the file in the error.
  BufferedWriter(int fd, std::string name, size_t capacity = 4096);

  void Write(const char* p, size_t n) {
    if (n <= cap_ - size_) {
      std::memcpy(buf_.get() + size_, p, n);
      size_ += n;
      return;
    }
    writeSlow(p, n);
  }
  void Write(std::string_view s) { Write(s.data(), s.size()); }

  // Writes out what the buffer holds; returns the first error of this writer.
  Error Flush();
  // The first error so far (buffered bytes not yet counted).
  const Error& error() const { return err_; }

 private:
  void writeSlow(const char* p, size_t n);
  void writeOut(const char* p, size_t n);

  int fd_;
  std::string name_;
  size_t cap_;
  size_t size_ = 0;
  std::unique_ptr<char[]> buf_;
  Error err_;
};

}  // namespace orvex::filetool
