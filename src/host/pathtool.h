#pragma once

#include <string>
#include <string_view>

#include "host/error.h"

namespace orvex::pathtool {

// Start-up hands the program path as invoked (argv[0]) to the path operations.
void SetProgramPath(std::string_view argv0);

// The absolute directory of the executable as invoked; symbolic links are not
// resolved. Empty when the working directory cannot be read.
std::string Abs();

// The installation package's root, the directory above the executable's.
std::string PackageRoot();

std::string YamlPath();
std::string SqlPath();
std::string BusPath();
std::string BinPath();
std::string VolumePath();
std::string ConfigPath();
std::string ChartPath();

// The scratch directory: "/tmp/<pid>", or the directory of a live ScopedScratchDir.
std::string TmpPath();

// For tests: while one is alive, TmpPath names `dir` instead, so a test renders into a
// fresh directory of its own and never into the process's "/tmp/<pid>". The program
// itself never makes one. Not for use while another thread reads TmpPath.
class ScopedScratchDir {
 public:
  explicit ScopedScratchDir(std::string dir);
  ~ScopedScratchDir();
  ScopedScratchDir(const ScopedScratchDir&) = delete;
  ScopedScratchDir& operator=(const ScopedScratchDir&) = delete;

 private:
  std::string saved_;
};

// Lexical cleaning of a path: repeated slashes, "." and ".." elements, trailing slash.
std::string Clean(std::string_view path);

// Makes the scratch directory (mode 0700). A creation failure is ignored; an
// existing one that is a symbolic link, not a directory, owned by another user or
// open to group or others is refused with an error (start-up exits with status 2).
// A safe existing one was left by an earlier process of the same id: it is moved
// aside to "<dir>.stale-<time>" (named in `movedAside`) and a new one made.
Error MakeScratchDir(std::string* movedAside = nullptr);
// The same for any path, for tests.
Error MakeScratchDirAt(const std::string& path, std::string* movedAside = nullptr);

}  // namespace orvex::pathtool
