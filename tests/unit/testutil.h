#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "host/pathtool.h"

// The small mechanics every unit test needs: a temporary directory, the program's
// scratch directory in one, whole-file reads and writes, and an environment variable
// that is put back.
namespace orvex::testutil {

// A fresh directory under the test's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvex") {
    std::string t = (std::filesystem::path(::testing::TempDir()) / (prefix + "XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A fresh directory that stands for the program's scratch directory ("/tmp/<pid>")
// while it lives: what the code under test renders or records there goes with it.
class ScopedScratch {
 public:
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_{"orvex-scratch-"};
  pathtool::ScopedScratchDir scope_{dir_.str()};
};

// A FIFO at `path` through which a script tells a test that it got somewhere: the
// test waits on the event instead of polling for a file with sleeps.
inline void MakeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
}
// Blocks until a writer has opened the FIFO and closed it again; what it wrote.
inline std::string AwaitFifo(const std::filesystem::path& path) {
  std::ifstream in(path);  // the open itself waits for the writer
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A case's description as a parameterised test's name: "a byte changed" gives
// "a_byte_changed".
inline std::string TestName(std::string_view text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Fails the test program that leaves the process's own "/tmp/<pid>" behind: a
// test renders and records into a ScopedScratch, never there.
class NoScratchLeftBehind : public ::testing::Environment {
 public:
  void SetUp() override { existed_ = std::filesystem::exists(pathtool::TmpPath()); }
  void TearDown() override {
    if (!existed_ && std::filesystem::exists(pathtool::TmpPath())) {
      ADD_FAILURE() << pathtool::TmpPath() << " was left behind";
      std::error_code ec;
      std::filesystem::remove_all(pathtool::TmpPath(), ec);
    }
  }

 private:
  bool existed_ = false;
};
inline ::testing::Environment* const kNoScratchLeftBehind =
    ::testing::AddGlobalTestEnvironment(new NoScratchLeftBehind);

// The whole file, bytes as they are; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or replaces the file with `text`.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets (or, given no value, unsets) one environment variable for its lifetime and
// then puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvex::testutil
