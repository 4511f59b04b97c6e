#pragma once

#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// Task `pemba`: links the package's tools, then loads pemba's script and manifests.
// Only the last manifest decides the outcome.
class PembaInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

}  // namespace orvex::installer
