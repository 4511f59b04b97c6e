#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/patterns.h"

namespace orvex::installer {

// Fails the check, naming the key, when one of `keys` is set to empty text (in
// the environment, by a flag or as ~ in the configuration file): an empty
// namespace or password makes the task's commands wrong (`-n --`, a password
// prompt). Unset keys take their defaults and pass.
taskrunner::PreCheckResult requireValues(const taskrunner::Config& cfg, std::initializer_list<const char*> keys);

// The keys whose empty value would make the task's commands wrong.
inline constexpr std::initializer_list<const char*> namespaceKeys = {"TAVIRA_NAMESPACE"};
inline constexpr std::initializer_list<const char*> databaseKeys = {"TAVIRA_NAMESPACE", "DB_PASSWORD"};
inline constexpr std::initializer_list<const char*> cacheKeys = {"TAVIRA_NAMESPACE", "REDIS_PASSWORD"};
inline constexpr std::initializer_list<const char*> noKeys = {};

// The base of the in-cluster runners: the task runs unless a key it needs is
// empty, cleans nothing up and depends on nothing. Each runner adds RunTask; some
// replace PreCheck or the keys they need.
class kubeAppInstaller : public taskrunner::TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, taskrunner::Config&) override { return {}; }
  std::vector<std::string> DependsOn() override { return {}; }
  taskrunner::PreCheckResult PreCheck(const ostool::Context&, taskrunner::Config& cfg) override {
    return requireValues(cfg, requiredValues());
  }

 protected:
  virtual std::initializer_list<const char*> requiredValues() const { return namespaceKeys; }
};

// The package's tools that tavira and pemba link into /usr/local/bin, in link order.
inline constexpr std::array<const char*, 3> packageTools = {"kubectl", "docker", "helm"};

// URL_DOMAIN before its first ":" (all of it without one).
std::string urlDomainHost(const taskrunner::Config& cfg);

// The skip error of a switch-guarded runner: "<KEY> not configured, <name> install skip".
taskrunner::PreCheckResult skipUnlessOne(const taskrunner::Config& cfg, const char* key, const char* format);

}  // namespace orvex::installer
