#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "host/error.h"

namespace orvex::ostool {

// A gzip-compressed ustar archive of regular files, written as it goes. The file
// is made new (never replacing one), owner-only from its first byte.
class TarGzWriter {
 public:
  TarGzWriter() = default;
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Creates `path` (0600); an existing file or link there is an error.
  Error Create(const std::string& path);
  // One member, mode 0600. A name that ustar cannot hold (over 255 bytes, or no
  // split at a slash into 155 + 100) is an error.
  Error Add(std::string_view name, std::string_view data, std::time_t mtime);
  // The two closing blocks, then the file is flushed to disk and closed. A failed
  // archive is removed.
  Error Close();
  // Stops, removing what was written.
  void Abandon();

 private:
  Error write(const void* p, std::size_t n);
  void* gz_ = nullptr;
  std::string path_;
};

// The 512-byte ustar header of a regular file (exposed for tests).
std::pair<std::string, Error> UstarHeader(std::string_view name, std::size_t size, std::time_t mtime,
                                          unsigned mode = 0600);

}  // namespace orvex::ostool
