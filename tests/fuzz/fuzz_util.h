// Small helpers shared by the fuzz targets: a scratch directory, whole-file I/O and
// a failure that libFuzzer reports as a crash with the input saved.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "\n==fuzz== property violated: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The text with control and non-ASCII bytes escaped, cut to a readable length.
inline std::string Printable(std::string_view s) {
  constexpr size_t kMax = 400;
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += s.size() > kMax ? "\"..." : "\"";
  return out;
}

// A directory under $TMPDIR (else /tmp) for the files a target writes; removed when
// the fuzzer exits normally.
class TempDir {
 public:
  explicit TempDir(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvex-fuzz-" + name + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("cannot create a scratch directory under " + tmpl);
    root_ = tmpl;
    static std::string* toRemove = nullptr;
    toRemove = &root_;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*toRemove, ec);
    });
  }
  std::string path(std::string_view file) const { return root_ + "/" + std::string(file); }

 private:
  std::string root_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write " + path);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) Fail("cannot write " + path);
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

inline std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read " + path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) Fail("cannot read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace fuzz
