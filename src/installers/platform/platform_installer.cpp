#include "installers/platform/platform_installer.h"

#include "deploy/appliers.h"
#include "host/pathtool.h"

namespace orvex::installer {

std::string platformIngressDomain(const taskrunner::Config& cfg) {
  std::string host = urlDomainHost(cfg);
  // An address gets no host rule: the ingress then answers any host.
  return reDNS().Match(host) ? host : std::string();
}

Error platformInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  // The scripts create their own schemas; a failed one leaves its service without
  // data but does not stop the console.
  for (const char* script : {"auth.sql", "cloudform.sql", "meridel.sql", "audit.sql"}) {
    taskrunner::ConfigMap replace = cfg.All();
    common::LoadSQL(pathtool::SqlPath() + "/" + script, replace);
  }

  taskrunner::ConfigMap cfgIg = cfg.All();
  cfgIg["INGRESS_DOMAIN"] = platformIngressDomain(cfg);
  if (Error err = common::LoadYAML(pathtool::YamlPath() + "/ingress.yml", cfgIg)) return err;

  for (const char* manifest : {"meridel.yml", "cloudform.yml", "auth.yml"}) {
    taskrunner::ConfigMap replace = cfg.All();
    if (Error err = common::LoadYAML(pathtool::YamlPath() + "/" + manifest, replace)) return err;
  }
  return {};
}

}  // namespace orvex::installer
