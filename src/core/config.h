#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "host/error.h"

namespace orvex::taskrunner {

// A placeholder map / configuration listing: key text to value text. The
// transparent comparator lets the renderer look keys up without copies.
using ConfigMap = std::map<std::string, std::string, std::less<>>;

// A key name. Keys that are not documented work the same way, with no default and
// no comment.
class NamedKey {
 public:
  NamedKey(std::string_view name) : name_(name) {}    // NOLINT: any text makes a key
  NamedKey(const std::string& name) : name_(name) {}  // NOLINT
  NamedKey(const char* name) : name_(name) {}         // NOLINT
  std::string GetComment() const;
  std::string GetDefault() const;
  std::string ToLower() const;
  std::string ToString() const { return name_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Config {
 public:
  virtual ~Config() = default;
  // One entry per documented key: its value, else its default.
  virtual ConfigMap All() const = 0;
  // The variable's value when set (also when empty), else the first fallback when
  // one is given, else the key's documented default.
  virtual std::string Get(const NamedKey& key, std::initializer_list<std::string_view> defaultVal = {}) const = 0;
  // Sets the process variable (children inherit it), then the snapshot.
  virtual Error Set(const NamedKey& key, const std::string& value) = 0;
};

// The one Config: over the environment snapshot taken at start-up.
class EnvConfigAdapter : public Config {
 public:
  ConfigMap All() const override;
  std::string Get(const NamedKey& key, std::initializer_list<std::string_view> defaultVal = {}) const override;
  Error Set(const NamedKey& key, const std::string& value) override;
};

// A configuration over another whose Set changes only its own copy: what a run
// would change, seen without changing the real configuration (check, the
// preflight).
class OverlayConfig : public Config {
 public:
  explicit OverlayConfig(const Config& base) : base_(base) {}
  ConfigMap All() const override;
  std::string Get(const NamedKey& key, std::initializer_list<std::string_view> defaultVal = {}) const override;
  Error Set(const NamedKey& key, const std::string& value) override;

 private:
  const Config& base_;
  std::map<std::string, std::string, std::less<>> set_;
};

// Copies the process environment into the snapshot. Called once at start-up;
// tests call it again after changing the environment.
void TakeEnvSnapshot();

// A value straight from the snapshot; null when the variable is not set.
const std::string* LookupEnv(std::string_view name, std::string& holder);

}  // namespace orvex::taskrunner
