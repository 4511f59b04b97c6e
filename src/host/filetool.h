#pragma once

#include <sys/types.h>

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

 private:
  int fd_ = -1;
};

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

// Writes all of `data`, going on after short writes and signals. Returns 0, or the
// errno of the failed write (EIO when the file takes no more bytes).
int WriteAll(int fd, std::string_view data);

}  // namespace orvex::filetool
