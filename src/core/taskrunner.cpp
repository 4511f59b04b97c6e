/*
 * Keeps one process-wide map from task name to shared runner, resolves package files to paths by
 * their kind, and checks a task's configuration keys before it runs. Register fills the map that
 * the lookups and SuggestTask read; nothing locks it, so registration must not overlap other calls
 * on another thread. The path and key helpers keep no state and work only from their arguments and
 * pathtool.
 */
#include "core/taskrunner.h"

#include <map>
#include <utility>

#include "host/pathtool.h"
#include "host/strings.h"

namespace orvex::taskrunner {


namespace {
// Built on the first call, so a Register run from another file's static initializer still finds a
// constructed map.
std::map<std::string, std::shared_ptr<TaskRunner>>& _tasks() {
  static std::map<std::string, std::shared_ptr<TaskRunner>> tasks;
  return tasks;
}
}  // namespace

// A later registration under the same name replaces the earlier one.
void Register(const std::string& name, std::shared_ptr<TaskRunner> t) { _tasks()[name] = std::move(t); }

// Never null: an unknown name, or one registered with a null runner, gets a fresh EmptyRunner, so
// callers must ask IsRegistered to tell the difference. A registered runner is shared, and state
// it keeps carries over between calls.
std::shared_ptr<TaskRunner> NewTask(const std::string& name) {
  auto it = _tasks().find(name);
  if (it != _tasks().end() && it->second) return it->second;
  return std::make_shared<EmptyRunner>();
}

bool IsRegistered(const std::string& name) {
  auto it = _tasks().find(name);
  return it != _tasks().end() && it->second;
}

std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (const auto& [name, runner] : _tasks()) names.push_back(name);
  return names;
}

std::string SuggestTask(const std::string& name) {
  const std::vector<std::string> names = RegisteredNames();
  std::string bare;
  for (char c : name) {
    if (c != ' ' && c != '\t') bare += c;
  }
  // A name that differs only by blanks wins over near matches: "a b" suggests a registered "ab".
  for (const std::string& n : names) {
    if (n == bare && n != name) return n;
  }
  const std::vector<std::string> near = ostool::Suggestions(name, names);
  return near.empty() ? std::string() : near.front();
}

std::string PackageDir(FileKind kind) {
  switch (kind) {
    case FileKind::Manifest:
    case FileKind::ImageManifest:
    case FileKind::Values:
      return pathtool::YamlPath();
    case FileKind::SqlScript:
      return pathtool::SqlPath();
    case FileKind::Chart:
      return pathtool::ChartPath();
    case FileKind::Tool:
      return pathtool::BinPath();
    case FileKind::Script:
    case FileKind::Inventory:
      return pathtool::BusPath();
    case FileKind::VolumeDir:
      return pathtool::VolumePath();
  }
  // A kind without a case above ends here with an empty directory, so a new FileKind needs its own
  // case.
  return {};
}

std::string PackagePath(const PackageFile& file) { return PackageDir(file.kind) + "/" + file.name; }

bool IsTemplate(FileKind kind) {
  return kind == FileKind::Manifest || kind == FileKind::ImageManifest || kind == FileKind::SqlScript ||
         kind == FileKind::Values;
}

ConfigMap BaseMap(const Config& cfg, const PackageFile& file) {
  ConfigMap m = file.withConfig ? cfg.All() : ConfigMap();
  // The file's own keys go in last and override configuration values of the same name.
  for (const auto& [key, value] : file.keys) m.insert_or_assign(key, value);
  return m;
}

std::string TaskKeyValue(const Config& cfg, const std::vector<TaskKey>& keys, std::string_view name) {
  for (const TaskKey& k : keys) {
    if (k.name == name && k.def) return cfg.Get(name, {*k.def});
  }
  return cfg.Get(name);
}

// Gates are checked for all keys first, so a closed gate returns true with its reason even when a
// NotEmpty key would fail. A Gate opens only on exactly "1"; "true" leaves it closed, while
// GateSet accepts any non-empty value.
PreCheckResult PreCheckKeys(const Config& cfg, const std::vector<TaskKey>& keys) {
  for (const TaskKey& k : keys) {
    const bool off = (k.rule == KeyRule::Gate && cfg.Get(k.name) != "1") ||
                     (k.rule == KeyRule::GateSet && cfg.Get(k.name).empty());
    if (off) return {true, Error(k.why)};
  }
  // A fallback that no value can be tells a key set to empty text from an unset
  // one, which takes its default.
  constexpr const char* unset = "\x01unset";
  for (const TaskKey& k : keys) {
    if (k.rule == KeyRule::NotEmpty && cfg.Get(k.name, {unset}).empty()) {
      return {false, Errorf("%s is set but empty; unset it for its default or give it a value", k.name)};
    }
  }
  return {};
}

}  // namespace orvex::taskrunner
