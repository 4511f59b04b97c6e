#include "installers/platform/nfs_storage_class_installer.h"

#include "deploy/appliers.h"
#include "host/pathtool.h"

namespace orvex::installer {

taskrunner::PreCheckResult nfsStorageClassInstaller::PreCheck(const ostool::Context& ctx, taskrunner::Config& cfg) {
  if (!cfg.Get("NFS_HOST").empty()) return kubeAppInstaller::PreCheck(ctx, cfg);
  return {true, Errorf("%s not configured, nfs-storageClass install skip", "NFS_HOST")};
}

std::vector<taskrunner::PackageFile> nfsStorageClassInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::Manifest, "nfs-client.yml"}};
}

Error nfsStorageClassInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  const taskrunner::PackageFile manifest = Files(cfg).front();
  taskrunner::ConfigMap replace = taskrunner::BaseMap(cfg, manifest);
  return common::LoadYAML(taskrunner::PackagePath(manifest), replace);
}

}  // namespace orvex::installer
