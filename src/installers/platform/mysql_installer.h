#pragma once

#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

inline constexpr int kMysqlPort = 3306;
inline constexpr int kMysqlStartupTimeoutSeconds = 300;

// A single MySQL server; the task ends when it accepts a login.
class MysqlInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return databaseKeys(); }
};

}  // namespace orvex::installer
