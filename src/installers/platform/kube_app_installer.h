#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/patterns.h"

namespace orvex::installer {

// The key rows most in-cluster runners share: keys whose empty value would make
// the task's commands wrong (`-n ''`, a password prompt).
std::vector<taskrunner::TaskKey> namespaceKeys();
std::vector<taskrunner::TaskKey> databaseKeys();  // namespace and DB_PASSWORD
std::vector<taskrunner::TaskKey> cacheKeys();     // namespace and REDIS_PASSWORD

// The base of the in-cluster runners: the task runs as its key table says (see
// taskrunner::PreCheckKeys), cleans nothing up and depends on nothing. Each runner
// adds RunTask and, when it reads more than the namespace, its key table.
class KubeAppInstaller : public taskrunner::TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, taskrunner::Config&) override { return {}; }
  taskrunner::PreCheckResult PreCheck(const ostool::Context&, taskrunner::Config& cfg) override {
    return taskrunner::PreCheckKeys(cfg, Keys(cfg));
  }
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return namespaceKeys(); }
};

// The package's tools that tavira and pemba link into /usr/local/bin, in link order.
inline constexpr std::array<const char*, 3> kPackageTools = {"kubectl", "docker", "helm"};

// URL_DOMAIN before its first ":" (all of it without one).
std::string urlDomainHost(const taskrunner::Config& cfg);

// A switch that runs the task only when it is "1":
// "<KEY> not configured, <task> install skip".
taskrunner::TaskKey gateKey(const char* key, const char* task);

}  // namespace orvex::installer
