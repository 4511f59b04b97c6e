#include "installers/platform/pemba_installer.h"

#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

Error pembaInstaller::CleanUp(const ostool::Context&, taskrunner::Config&) { return {}; }

std::vector<std::string> pembaInstaller::DependsOn() { return {}; }

taskrunner::PreCheckResult pembaInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  return skipUnlessOne(cfg, "PEMBA_ENABLED", "%s not configured, pemba install skip");
}

Error pembaInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  // A failed link shows up on the terminal; the package's own tools may already be there.
  common::LinkPackageTools(ctx);

  taskrunner::ConfigMap replace = cfg.All();
  if (Error err = common::LoadSQL(pathtool::SqlPath() + "/pemba.sql", replace)) output::Warnln(err);
  if (Error err = common::LoadYAML(pathtool::YamlPath() + "/pemba.yml", replace)) output::Warnln(err);
  return common::LoadYAML(pathtool::YamlPath() + "/pemba-web.yml", replace);
}

}  // namespace orvex::installer
