#pragma once

#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// TCP port of the NFS server, opened in the host firewall.
inline constexpr int kNfsPort = 2049;
// Start-up bound declared for the NFS server; nothing waits on it yet.
inline constexpr int kNfsStartupTimeoutSeconds = 30;

// Task `nfs`: an NFS server in the cluster, then its client.
class NfsInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

}  // namespace orvex::installer
