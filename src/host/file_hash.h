#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/error.h"

namespace orvex::ostool {

// The SHA-256 of one file, or why there is none.
struct FileDigest {
  std::string hex;     // lower-case hexadecimal; empty on error
  Error err;           // "not a regular file", or the text of the failed call's errno
  bool missing = false;  // the path did not exist
};

struct HashOptions {
  // Worker threads; 0 means one a core. Never more than the cores, nor than the files.
  unsigned threads = 0;
  // Read size and buffer of each worker.
  std::size_t bufferSize = 2u << 20;
  // Called on the calling thread, about every `progressEvery` while the workers
  // hash and once at the end, with the bytes hashed so far and the total the
  // files had when they were looked at.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::chrono::milliseconds progressEvery{100};
};

// Upper bound of the worker threads HashFiles starts.
unsigned HashThreads(const HashOptions& opts, std::size_t files);

// The SHA-256 of each regular file of `paths`, in the same order. The files are
// read in large sequential blocks on a pool of threads, the largest first.
std::vector<FileDigest> HashFiles(const std::vector<std::string>& paths, const HashOptions& opts = {});

}  // namespace orvex::ostool
