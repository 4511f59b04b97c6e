#include "installers/platform/varro_installer.h"

#include "deploy/appliers.h"
#include "host/pathtool.h"

namespace orvex::installer {

taskrunner::PreCheckResult varroInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  return skipUnlessOne(cfg, "VARRO_INSTALL", "%s not configured, varro install skip");
}

Error varroInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  {
    taskrunner::ConfigMap replace = cfg.All();
    common::LoadSQL(pathtool::SqlPath() + "/varro-console.sql", replace);  // a failed load does not stop the gateway
  }

  // The gateway's etcd takes the host part as it is, address or name.
  taskrunner::ConfigMap cfgIg = cfg.All();
  cfgIg["INGRESS_DOMAIN"] = urlDomainHost(cfg);
  if (Error err = common::LoadYAML(pathtool::YamlPath() + "/etcd-cluster.yaml", cfgIg)) return err;

  for (const char* manifest : {"varro-core.yaml", "varro-console.yaml", "varro-web.yaml"}) {
    taskrunner::ConfigMap replace = cfg.All();
    if (Error err = common::LoadYAML(pathtool::YamlPath() + "/" + manifest, replace)) return err;
  }
  return {};
}

}  // namespace orvex::installer
