#pragma once

#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// The API gateway; installed only when VARRO_INSTALL is "1".
class VarroInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

}  // namespace orvex::installer
