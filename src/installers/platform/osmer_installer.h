#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// One alert-manager entry of the Prometheus configuration: scheme, then target.
inline constexpr const char* kAlertCallbackDataTemplate =
    "- path_prefix: /alertmanager\n  scheme: %s\n  timeout: 10s\n  api_version: v1\n  static_configs:\n  - targets:\n"
    "    - %s";

// Task `osmer`: the monitoring service and the Prometheus patch that sends its
// alerts to the platform.
class OsmerInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config& cfg) const override;
};

// The alert entry for HTTP_PROTOCOL and URL_DOMAIN, in Base64 as a Secret carries it.
std::string osmerAlertCallbackData(std::string_view protocol, std::string_view domain);

// The host part of URL_DOMAIN when it is a host name, else "no.need.alias".
std::string osmerAliasHostname(const taskrunner::Config& cfg);

// The manifests of this run, in order: the six fixed ones and, with the log
// service, its two exporters.
std::vector<std::string> osmerComponents(const taskrunner::Config& cfg);

// The Prometheus patch, exactly as it runs (two blanks after the kubectl prefix).
std::string osmerAlertCmd(const std::string& kubectl);

}  // namespace orvex::installer
