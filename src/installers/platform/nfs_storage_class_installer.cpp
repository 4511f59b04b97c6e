#include "installers/platform/nfs_storage_class_installer.h"

#include "deploy/appliers.h"
#include "host/pathtool.h"

namespace orvex::installer {

taskrunner::PreCheckResult nfsStorageClassInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  if (!cfg.Get("NFS_HOST").empty()) return {};
  return {true, Errorf("%s not configured, nfs-storageClass install skip", "NFS_HOST")};
}

Error nfsStorageClassInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  taskrunner::ConfigMap replace = cfg.All();
  return common::LoadYAML(pathtool::YamlPath() + "/nfs-client.yml", replace);
}

}  // namespace orvex::installer
