#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// Fixed node ports of the registry; the configuration cannot change them.
inline constexpr const char* kHarborNodePort = "30443";
inline constexpr const char* kHarborNodePortInsecurity = "30080";
inline constexpr const char* kHarborNodePortNotary = "30043";

// Fills an empty HARBOR_HOSTNAME (ingress only) and an empty HARBOR_EXTERNAL_URL in
// the configuration, so that later tasks see the completed address.
Error completeHarborAddress(taskrunner::Config& cfg);

// Task `harbor`: the image registry from the package's Helm chart.
class HarborInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  // The values template (with the node ports and TLS keys), then the chart.
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
  std::vector<std::string> ConfigProblems(const taskrunner::Config& cfg) const override;
  // The completed address (completeHarborAddress).
  Error DeriveValues(taskrunner::Config& cfg) const override { return completeHarborAddress(cfg); }
};

// The certificate's common name: the external URL without a leading "https://",
// cut at its first ":".
std::string harborTLSCommonName(std::string_view externalURL);

// The values map of the chart: the configuration plus the node ports and TLS keys.
taskrunner::ConfigMap harborValues(const taskrunner::Config& cfg);

}  // namespace orvex::installer
