#pragma once

#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

inline constexpr int kMysqlClusterPort = 3306;
inline constexpr int kMysqlClusterStartupTimeoutSeconds = 300;

// A MySQL operator and the cluster it manages; the task ends when the cluster
// accepts a login.
class MysqlClusterInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return databaseKeys(); }
};

}  // namespace orvex::installer
