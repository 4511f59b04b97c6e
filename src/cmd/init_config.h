#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/error.h"

namespace orvex::cmd {

// One top-level entry of a configuration file.
struct FileSetting {
  std::string key;  // as written in the file
  std::string value;
  bool text = true;  // false for a list or a mapping, which no setting takes
};

struct FileSettings {
  std::string path;
  std::vector<FileSetting> entries;
  // What the reader left to the later entry or out, each shown after
  // "config file <path>: " (a key given twice, further YAML documents).
  std::vector<std::string> warnings;
};

// Largest configuration file read: anything bigger is refused before it is parsed.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Where the configuration file is: `cfgFile` when given (`named` is then true),
// else .orvex.yaml, .orvex.yml or .orvex.json in the home directory (the first
// that exists; .orvex.yaml when none does). An error only when no home directory
// is known.
struct ConfigSource {
  std::string path;
  bool named = false;
};
std::pair<ConfigSource, Error> ConfigFilePath(const std::string& cfgFile);

// Reads `path` without blocking on odd files. `missing` is set, with no error, when
// there is no such file. An error's text is the reason, with line and column for a
// malformed file, and never holds a value of the file. A file over
// kMaxConfigFileBytes is refused with its size. Only the first YAML document is
// read; a key given twice (without regard to letter case) keeps its later value.
// Both are noted in `out.warnings`.
Error ReadConfigFile(const std::string& path, FileSettings& out, bool& missing);

// Applies file settings below the environment: a known key (matched without regard
// to letter case) that the environment, after key flags, does not hold is set
// through Config::Set. Entries of unknown keys and non-text values are left out.
Error ApplyFileSettings(const FileSettings& file, taskrunner::Config& cfg);

// Keys that key flags and the configuration file may set.
bool IsSettableKey(const std::string& upperName);

// Longest value any setting may have: a child started with a longer one in its
// environment fails with "Argument list too long" at the kernel's 128 KiB limit.
inline constexpr size_t kMaxValueBytes = 64 * 1024;

}  // namespace orvex::cmd
