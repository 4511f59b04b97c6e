#include "host/pathtool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "host/filetool.h"

namespace orvex::pathtool {
namespace {

std::mutex programMu;
std::string programPath;  // argv[0] exactly as invoked

std::string invokedAs() {
  std::lock_guard lock(programMu);
  return programPath;
}

// The working directory without resolving links: $PWD when it names the same
// directory (as the shell tracks it), else what the kernel reports.
std::string workingDir() {
  const char* pwd = std::getenv("PWD");
  struct stat a, b;
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return pwd;
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// Fills the base into a location pattern and cleans the result.
std::string location(std::string_view pattern) { return Clean(fmt::sprintf(pattern, Abs())); }

}  // namespace

void SetProgramPath(std::string_view argv0) {
  std::lock_guard lock(programMu);
  programPath = argv0;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;

    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Abs() {
  const std::string invoked = invokedAs();
  const size_t slash = invoked.rfind('/');
  // Keeping the slash makes "/orvex-installer" give "/" rather than "".
  const std::string dir = slash == std::string::npos ? "." : Clean(std::string_view(invoked).substr(0, slash + 1));
  if (dir.front() == '/') return dir;

  const std::string cwd = workingDir();
  if (cwd.empty()) return "";
  return Clean(cwd + "/" + dir);
}

std::string PackageRoot() { return location("%s/.."); }
std::string YamlPath() { return location("%s/../data/yaml/"); }
std::string SqlPath() { return location("%s/../data/sql/"); }
std::string BusPath() { return location("%s/../data/business-data/"); }
std::string BinPath() { return location("%s/../data/bin/"); }
std::string VolumePath() { return location("%s/../data/volume/"); }
std::string ConfigPath() { return location("%s/../config/"); }
std::string ChartPath() { return location("%s/../data/chart/"); }

namespace {

std::string& scratchOverride() {
  static std::string dir;  // empty: the process's own
  return dir;
}

}  // namespace

std::string TmpPath() {
  const std::string& dir = scratchOverride();
  return dir.empty() ? fmt::sprintf("/tmp/%d", ::getpid()) : dir;
}

ScopedScratchDir::ScopedScratchDir(std::string dir) : saved_(std::exchange(scratchOverride(), std::move(dir))) {}
ScopedScratchDir::~ScopedScratchDir() { scratchOverride() = std::move(saved_); }

Error MakeScratchDir(std::string* movedAside) { return MakeScratchDirAt(TmpPath(), movedAside); }

Error MakeScratchDirAt(const std::string& path, std::string* movedAside) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // A missing parent only shows up as a failed mkdir below, which is ignored.
    (void)filetool::MkdirAll(path.substr(0, slash), 0700);
  }

  // mkdir first and inspect only what was already there, so nothing can be
  // swapped in between a check and the use.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return {};  // a creation failure is not fatal

    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since mkdir: try again
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      return Errorf("scratch directory %s already exists and is a symbolic link", path);
    }
    if (!S_ISDIR(st.st_mode)) {
      return Errorf("scratch directory %s already exists and is not a directory", path);
    }
    if (st.st_uid != ::geteuid()) {
      return Errorf("scratch directory %s already exists and is owned by user %d, not by the running user %d", path,
                    st.st_uid, ::geteuid());
    }
    if ((st.st_mode & 077) != 0) {
      return Errorf("scratch directory %s already exists and is open to group or others (mode %04o)", path,
                    st.st_mode & 07777);
    }
    // Safe, but an earlier process of the same id left it (ids come round): its
    // files and secrets are not this run's to mix with, overwrite or reuse.
    const std::string aside = path + ".stale-" + std::to_string(::time(nullptr)) + (attempt > 0 ? "-" + std::to_string(attempt) : std::string());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Errorf("scratch directory %s already exists and cannot be moved aside: %s", path,
                    filetool::ErrnoText(errno));
    }
    if (movedAside) *movedAside = aside;
  }
  return {};
}

}  // namespace orvex::pathtool
