#include "installers/platform/varro_installer.h"

#include "core/config_keys.h"
#include "installers/shared_steps.h"

namespace orvex::installer {

std::vector<taskrunner::TaskKey> VarroInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  // Put in front, so that the key that switches the task on comes before the database keys.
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

Error VarroInstaller::RunTask(taskrunner::Run& run) { return loadInOrder(run, Files(run.cfg)); }

}  // namespace orvex::installer
