#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// Installs the whole platform onto a running cluster: tool links, a cluster check,
// the namespaces and the local-path storage class, then the component tasks
// through a second install manager, and the console's addresses at the end.
class TaviraInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  // The keys of its own commands and of its components: an empty one fails
  // before the namespaces are made.
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
  std::vector<std::string> ConfigProblems(const taskrunner::Config& cfg) const override;
  Error DeriveValues(taskrunner::Config& cfg) const override;
  std::vector<std::string> Components(const taskrunner::Config& cfg) const override;
};

// The component tasks, in run order; mysql-cluster takes mysql's place when
// MYSQL_CLUSTER_ENABLED is "1".
std::vector<std::string> taviraComponents(const taskrunner::Config& cfg);

// Fills an empty URL_DOMAIN from K8S_VIP; returns the same configuration. A change
// the environment refuses is put in `err` when given.
taskrunner::Config& setDefaultForConfig(taskrunner::Config& cfg, Error* err = nullptr);

}  // namespace orvex::installer
