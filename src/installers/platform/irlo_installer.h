#pragma once

#include <array>
#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// The log service first: its failure ends the task; the others only get a [FAIL] line.
inline constexpr std::array<const char*, 5> kIrloComponents = {"irlo", "zookeeper", "kafka", "logstash",
                                                              "elasticsearch"};

// Task `irlo`: prepares this host for Elasticsearch and Logstash, then applies the
// log service and its supporting components.
class IrloInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

}  // namespace orvex::installer
