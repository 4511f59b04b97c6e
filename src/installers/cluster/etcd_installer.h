#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "host/error.h"
#include "host/serve.h"
#include "installers/patterns.h"

namespace orvex::installer {

inline constexpr int kEtcdStartupTimeoutSeconds = 600;
inline constexpr int kEtcdEndpointPort = 2380;
inline constexpr int kEtcdClientPort = 2379;
inline constexpr const char* kEtcdImage = "quay.io/coreos/etcd:v3.4.13";

// Up once the local member accepts a write.
class EtcdChecker : public ostool::LivenessChecker {
 public:
  bool LivenessCheck(const ostool::Context& ctx) override;
};

// The local member as every master computes it from the sorted master list.
struct EtcdMember {
  std::string name;            // "etcd<i>", i the position of urlHost
  std::string initialCluster;  // etcd0=http://<ip>:2380,etcd1=...
};
EtcdMember etcdMemberOf(std::string_view urlHost, std::string_view masters);

// The docker command line that starts the local member.
std::string etcdCmd(std::string_view name, std::string_view urlHost, std::string_view initialCluster);

// Task `etcd`: starts this host's member of the etcd cluster in a container and
// waits until it accepts a write.
class EtcdInstaller : public taskrunner::TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, taskrunner::Config&) override { return {}; }
  taskrunner::PreCheckResult PreCheck(const ostool::Context& ctx, taskrunner::Config& cfg) override;
  Error RunTask(taskrunner::Run& run) override;
};

}  // namespace orvex::installer
