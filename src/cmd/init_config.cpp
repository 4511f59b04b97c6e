#include "cmd/init_config.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_keys.h"
#include "host/filetool.h"

namespace orvex::cmd {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

bool IsSettableKey(const std::string& name) { return taskrunner::IsKnownKey(name); }

std::pair<std::string, Error> ConfigFilePath(const std::string& cfgFile) {
  if (!cfgFile.empty()) return {cfgFile, {}};
  const std::string home = homeDir();
  if (home.empty()) return {"", Error("$HOME is not defined")};
  for (const char* ext : {"yaml", "yml", "json"}) {
    std::string candidate = home + "/.orvex." + ext;
    if (auto [exists, err] = filetool::PathExists(candidate); exists) return {candidate, {}};
  }
  return {home + "/.orvex.yaml", {}};
}

bool ReadConfigFile(const std::string& path, FileSettings& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  try {
    YAML::Node root = YAML::Load(buf.str());
    out.path = path;
    out.values.clear();
    if (root.IsNull()) return true;  // an empty file holds no settings
    if (!root.IsMap()) return false;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) continue;
      out.values[upper(kv.first.Scalar())] = kv.second.Scalar();
    }
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

void ApplyFileSettings(const FileSettings& file, taskrunner::Config& cfg) {
  for (const auto& [name, value] : file.values) {
    if (!IsSettableKey(name)) continue;
    std::string holder;
    if (taskrunner::LookupEnv(name, holder)) continue;  // the environment wins
    cfg.Set(name, value);
  }
}

}  // namespace orvex::cmd
