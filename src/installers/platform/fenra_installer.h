#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/serve.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

inline constexpr int kFenraHttpPort = 8099;
inline constexpr int kFenraStartupTimeoutSeconds = 30;

// The multi-cluster manager: opens its port, applies it, waits for its pod and
// registers the manager cluster and the first business master with it.
class FenraInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

// The host of the business master that fenra registers: the first host decoded
// from BUSINESS_MASTERS, also when a later entry cannot be decoded. None when
// the text is empty or "{}", or no entry before the first bad one decodes.
std::optional<std::string> fenraBusinessHost(std::string_view busCfg);

// Checks at once and then every `period` until `checker` says up (true) or
// `timeout` has passed since the call (false). Every check runs under the deadline.
bool waitUntilUp(const ostool::Context& ctx, ostool::LivenessChecker& checker, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds period);

}  // namespace orvex::installer
