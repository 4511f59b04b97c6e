#pragma once

#include <map>
#include <string>

#include "core/config.h"
#include "host/error.h"

namespace orvex::cmd {

// Settings read from a configuration file: top-level scalar entries, keys upper-cased.
struct FileSettings {
  std::string path;
  std::map<std::string, std::string> values;
};

// Finds the configuration file: `cfgFile` when given, else .orvex.yaml, .orvex.yml or
// .orvex.json in the home directory. An error only when no home directory is known.
std::pair<std::string, Error> ConfigFilePath(const std::string& cfgFile);

// Reads `path`; false when it is missing, unreadable or malformed.
bool ReadConfigFile(const std::string& path, FileSettings& out);

// Applies file settings below the environment: a known key that the environment
// (after key flags) does not hold is set through Config::Set.
void ApplyFileSettings(const FileSettings& file, taskrunner::Config& cfg);

// Keys that key flags and the configuration file may set.
bool IsSettableKey(const std::string& upperName);

}  // namespace orvex::cmd
