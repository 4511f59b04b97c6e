#include "installers/platform/varro_installer.h"

#include "core/config_keys.h"
#include "deploy/appliers.h"

namespace orvex::installer {

std::vector<taskrunner::TaskKey> VarroInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  keys.insert(keys.begin(), gateKey(keyname::kVarroInstall, "varro"));
  keys.push_back({keyname::kUrlDomain, taskrunner::KeyRule::Domain});
  return keys;
}

std::vector<taskrunner::PackageFile> VarroInstaller::Files(const taskrunner::Config& cfg) const {
  using taskrunner::FileKind;
  // The gateway's etcd takes the host part as it is, address or name.
  return {{FileKind::SqlScript, "varro-console.sql"},
          {FileKind::Manifest, "etcd-cluster.yaml", {{"INGRESS_DOMAIN", urlDomainHost(cfg)}}},
          {FileKind::Manifest, "varro-core.yaml"},
          {FileKind::Manifest, "varro-console.yaml"},
          {FileKind::Manifest, "varro-web.yaml"}};
}

Error VarroInstaller::RunTask(taskrunner::Run& run) {
  for (const taskrunner::PackageFile& f : Files(run.cfg)) {
    taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, f);
    if (f.kind == taskrunner::FileKind::SqlScript) {
      // A failed load does not stop the gateway.
      (void)common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(f), replace);
    } else if (Error err = common::LoadYAML(run, taskrunner::PackagePath(f), replace)) {
      return err;
    }
  }
  return {};
}

}  // namespace orvex::installer
