#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// Captured output for the tests of the command runners.
namespace orvex::testutil {

// Points descriptor `fd` of this process at `file` until destroyed.
class FdRedirect {
 public:
  FdRedirect(int fd, const std::filesystem::path& file, bool truncate = true) : fd_(fd) {
    std::fflush(nullptr);
    file_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, fd) < 0) std::abort();
  }
  ~FdRedirect() {
    restore();
    ::close(file_);
  }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Everything written to the descriptor so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Waits up to 30 seconds for the text to satisfy `done`.
  bool waitFor(const std::function<bool(const std::string&)>& done) const {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      if (done(text())) return true;
    }
    return false;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// The plain logger's lines without their "YYYY/MM/DD HH:MM:SS " prefix, which each
// line must carry.
inline std::vector<std::string> plainLines(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

}  // namespace orvex::testutil
