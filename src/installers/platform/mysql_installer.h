#pragma once

#include <istream>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

inline constexpr int MysqlPort = 3306;
inline constexpr int MysqlStartupTimeoutSeconds = 300;

// A single MySQL server; the task ends when it accepts a login.
class mysqlInstaller : public kubeAppInstaller {
 public:
  Error RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream* out) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
};

// Opens a TCP port permanently in the public zone and reloads the firewall; a host
// without firewall-cmd just goes on.
void openFirewallPort(const ostool::Context& ctx, int port);

}  // namespace orvex::installer
