#include "installers/platform/dunmo_installer.h"

#include "deploy/appliers.h"
#include "deploy/base64.h"
#include "host/output.h"
#include "host/pathtool.h"

namespace orvex::installer {

std::string harborAdminToken(const std::string& password) { return common::Base64Encode("admin:" + password); }

Error dunmoInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  // One map for all three files: they share the token and the host name.
  taskrunner::ConfigMap replace = cfg.All();
  replace["HARBOR_ADMIN_TOKEN"] = harborAdminToken(cfg.Get("HARBOR_ADMIN_PASSWORD"));
  if (replace["HARBOR_HOSTNAME"].empty()) replace["HARBOR_HOSTNAME"] = kDunmoPlaceholderHost;

  for (const char* script : {"dunmo.sql", "cicd.sql"}) {
    if (Error err = common::LoadSQL(pathtool::SqlPath() + "/" + script, replace)) output::Warnln(err);
  }
  return common::LoadYAML(pathtool::YamlPath() + "/dunmo.yml", replace);
}

}  // namespace orvex::installer
