#pragma once

#include <string>
#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// The console: the auth, cloudform, meridel and audit databases and manifests, and
// the ingress.
class PlatformInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

// The ingress host: the host part of URL_DOMAIN when it is a host name, else empty.
std::string platformIngressDomain(const taskrunner::Config& cfg);

}  // namespace orvex::installer
