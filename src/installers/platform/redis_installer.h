#pragma once

#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

inline constexpr int kRedisPort = 6379;
inline constexpr int kRedisStartupTimeoutSeconds = 300;

// A Redis server; nothing waits for it to come up.
class RedisInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return cacheKeys(); }
};

}  // namespace orvex::installer
