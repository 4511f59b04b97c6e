#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstring>
#include <memory>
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

// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and, for the open itself, O_NONBLOCK
// added), so that a FIFO without a writer or reader cannot block the program, and
// refuses anything but a regular file with an error naming the path. The descriptor
// returned blocks as usual. Never pass O_TRUNC: a path that is refused must be left
// as it is, so callers truncate after the check (ftruncate).
std::pair<File, Error> OpenRegular(const std::string& path, int flags = O_RDONLY, mode_t mode = 0);

// Reads `fd` to its end, appending to `out`: 0, or the errno of the failed read.
int ReadAll(int fd, std::string& out);

// The whole regular file at `path`, read through OpenRegular.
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
