#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "core/taskrunner.h"

namespace orvex::testutil {

// A configuration over a plain map, for tests that leave the process environment
// alone: Get gives the value, else the first fallback, else empty text.
class MapConfig : public taskrunner::Config {
 public:
  MapConfig() = default;
  explicit MapConfig(taskrunner::ConfigMap init) : vars(std::move(init)) {}
  MapConfig(std::initializer_list<taskrunner::ConfigMap::value_type> init) : vars(init) {}

  taskrunner::ConfigMap All() const override { return vars; }
  std::string Get(const taskrunner::NamedKey& key, std::initializer_list<std::string_view> def = {}) const override {
    if (auto it = vars.find(key.ToString()); it != vars.end()) return it->second;
    return def.size() > 0 ? std::string(*def.begin()) : std::string();
  }
  Error Set(const taskrunner::NamedKey& key, const std::string& value) override {
    vars[key.ToString()] = value;
    return {};
  }

  taskrunner::ConfigMap vars;
};

}  // namespace orvex::testutil
