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

std::string YamlPath();
std::string SqlPath();
std::string BusPath();
std::string BinPath();
std::string VolumePath();
std::string ConfigPath();
std::string ChartPath();

// "/tmp/<pid>".
std::string TmpPath();

// Lexical cleaning of a path: repeated slashes, "." and ".." elements, trailing slash.
std::string Clean(std::string_view path);

// Makes the scratch directory (mode 0700). A creation failure is ignored; an
// existing one that is a symbolic link, not a directory, owned by another user or
// open to group or others is refused with an error (start-up exits with status 2).
Error MakeScratchDir();
// The same checks for any path, for tests.
Error MakeScratchDirAt(const std::string& path);

}  // namespace orvex::pathtool
