/*
 * Serves configuration from a process-wide copy of the environment, guarded by a reader-writer
 * lock. TakeEnvSnapshot fills that copy, and EnvConfigAdapter reads from it and writes through to
 * the real environment as well. A key that is neither in the copy nor given a fallback resolves to
 * its documented default. OverlayConfig keeps its writes to itself and asks the Config beneath it
 * for the rest.
 */
#include "core/config.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/config_keys.h"
#include "host/filetool.h"
#include "host/spawn.h"
#include "host/strings.h"

extern char** environ;

namespace orvex::taskrunner {
namespace {

struct Snapshot {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> vars;
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

}  // namespace

void TakeEnvSnapshot() {
  Snapshot& s = snapshot();
  std::unique_lock lock(s.mu);
  s.vars.clear();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry without '=' is taken whole as a name, and its value becomes empty because getenv
    // finds none.
    std::string name(entry.substr(0, eq));
    const char* value = std::getenv(name.c_str());
    s.vars[name] = value ? value : "";
  }
}

const std::string* LookupEnv(std::string_view name, std::string& holder) {
  Snapshot& s = snapshot();
  std::shared_lock lock(s.mu);
  auto it = s.vars.find(std::string(name));
  if (it == s.vars.end()) return nullptr;
  // Copied while the lock is held, so the returned pointer refers to the caller's holder and stays
  // good when another thread sets the variable.
  holder = it->second;
  return &holder;
}

std::string NamedKey::GetComment() const {
  const auto& m = commentConfigMap();
  auto it = m.find(name_);
  return it == m.end() ? std::string() : it->second;
}

std::string NamedKey::GetDefault() const {
  const auto& m = defaultConfigMap();
  auto it = m.find(name_);
  return it == m.end() ? std::string() : it->second;
}

std::string NamedKey::ToLower() const { return ostool::AsciiLower(name_); }

ConfigMap EnvConfigAdapter::All() const {
  ConfigMap all;
  for (const NamedKey& k : AllConfigKeys()) all[k.name()] = Get(k);
  return all;
}

std::string EnvConfigAdapter::Get(const NamedKey& key, std::initializer_list<std::string_view> defaultVal) const {
  std::string holder;
  if (const std::string* v = LookupEnv(key.ToString(), holder)) return *v;
  if (defaultVal.size() > 0) return std::string(*defaultVal.begin());
  return key.GetDefault();
}

Error EnvConfigAdapter::Set(const NamedKey& key, const std::string& value) {
  const std::string name = key.ToString();
  // A NUL would cut the text at c_str(), leaving the process variable shorter than the snapshot's
  // value.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return Error("setenv: invalid argument");
  }
  Snapshot& s = snapshot();
  std::unique_lock lock(s.mu);
  // Taken after the snapshot lock; code that needs both must keep this order or two threads can
  // deadlock. A failed setenv returns before the snapshot changes, so the two still agree.
  std::unique_lock envLock(ostool::EnvironmentLock());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return filetool::SysError("setenv", errno);
  }
  s.vars[name] = value;
  return {};
}

ConfigMap OverlayConfig::All() const {
  ConfigMap m = base_.All();
  for (const auto& [key, value] : set_) {
    // Keys absent from the base listing stay out: after Set("MOD", "k8s"), Get returns k8s, but a
    // listing of documented keys still has no MOD.
    if (auto it = m.find(key); it != m.end()) it->second = value;
  }
  return m;
}

std::string OverlayConfig::Get(const NamedKey& key, std::initializer_list<std::string_view> defaultVal) const {
  if (auto it = set_.find(key.ToString()); it != set_.end()) return it->second;
  return base_.Get(key, defaultVal);
}

Error OverlayConfig::Set(const NamedKey& key, const std::string& value) {
  set_[key.ToString()] = value;
  return {};
}

}  // namespace orvex::taskrunner
