#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/patterns.h"

namespace orvex::installer {

// The base of the in-cluster runners: the task always runs, cleans nothing up and
// depends on nothing. Each runner adds RunTask; some replace PreCheck.
class kubeAppInstaller : public taskrunner::TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, taskrunner::Config&) override { return {}; }
  std::vector<std::string> DependsOn() override { return {}; }
  taskrunner::PreCheckResult PreCheck(const ostool::Context&, taskrunner::Config&) override { return {}; }
};

// The package's tools that tavira and pemba link into /usr/local/bin, in link order.
inline constexpr std::array<const char*, 3> packageTools = {"kubectl", "docker", "helm"};

// URL_DOMAIN before its first ":" (all of it without one).
std::string urlDomainHost(const taskrunner::Config& cfg);

// The skip error of a switch-guarded runner: "<KEY> not configured, <name> install skip".
taskrunner::PreCheckResult skipUnlessOne(const taskrunner::Config& cfg, const char* key, const char* format);

}  // namespace orvex::installer
