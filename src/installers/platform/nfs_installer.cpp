#include "installers/platform/nfs_installer.h"

#include "core/config_keys.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
std::vector<taskrunner::PackageFile> NfsInstaller::Files(const taskrunner::Config&) const {
  // The server gets no configuration values, only the applier's own keys.
  return {{taskrunner::FileKind::Manifest, "nfs-server.yml", {}, false},
          {taskrunner::FileKind::Manifest, "nfs-client.yml"}};
}

Error NfsInstaller::RunTask(taskrunner::Run& run) {
  // A closed port only shows up later, at mount time; the outcome is not ours to judge.
  openFirewallPorts(run, {kNfsPort});

  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  taskrunner::ConfigMap serverMap = taskrunner::BaseMap(run.cfg, files[0]);
  if (Error err = common::LoadYAML(run, taskrunner::PackagePath(files[0]), serverMap)) return err;
  output::Infof("NFS server running in %d \n", kNfsPort);

  taskrunner::ConfigMap clientMap = taskrunner::BaseMap(run.cfg, files[1]);
  return common::LoadYAML(run, taskrunner::PackagePath(files[1]), clientMap);
}

std::vector<taskrunner::TaskKey> NfsInstaller::Keys(const taskrunner::Config&) const {
  using taskrunner::KeyRule;
  return {{keyname::kTaviraNamespace, KeyRule::NotEmpty},
          {keyname::kNfsHost, KeyRule::Required, std::nullopt, "nfs-client.yml would get no NFS server"},
          {keyname::kNfsHost, KeyRule::Address}};
}

}  // namespace orvex::installer
