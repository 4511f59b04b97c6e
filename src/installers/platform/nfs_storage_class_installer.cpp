#include "installers/platform/nfs_storage_class_installer.h"

#include "core/config_keys.h"
#include "deploy/appliers.h"

namespace orvex::installer {

std::vector<taskrunner::TaskKey> NfsStorageClassInstaller::Keys(const taskrunner::Config&) const {
  using taskrunner::KeyRule;
  // NFS_HOST has two rows: the gate carries the message for a skipped install, the other holds the
  // value to the address rule.
  return {{keyname::kNfsHost, KeyRule::GateSet, std::nullopt, "NFS_HOST not configured, nfs-storageClass install skip"},
          {keyname::kNfsHost, KeyRule::Address},
          {keyname::kTaviraNamespace, KeyRule::NotEmpty}};
}

std::vector<taskrunner::PackageFile> NfsStorageClassInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::Manifest, "nfs-client.yml"}};
}

Error NfsStorageClassInstaller::RunTask(taskrunner::Run& run) {
  const taskrunner::PackageFile manifest = Files(run.cfg).front();
  taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, manifest);
  return common::LoadYAML(run, taskrunner::PackagePath(manifest), replace);
}

}  // namespace orvex::installer
