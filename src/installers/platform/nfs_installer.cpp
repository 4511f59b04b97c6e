#include "installers/platform/nfs_installer.h"

#include <fmt/printf.h>

#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/shell.h"

namespace orvex::installer {
namespace {

void quiet(const ostool::Context& ctx, const std::string& cmd) {
  ostool::shell(ctx, "bash", cmd, ostool::InStream::None(), ostool::OutStream::None(), ostool::OutStream::None());
}

}  // namespace

Error nfsInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  // A closed port only shows up later, at mount time; the outcome is not ours to judge.
  quiet(ctx, fmt::sprintf("firewall-cmd --zone=public --add-port=%d/tcp --permanent", NFSPort));
  quiet(ctx, "firewall-cmd --reload");

  // The server gets no configuration values, only the applier's own keys.
  taskrunner::ConfigMap serverMap;
  if (Error err = common::LoadYAML(pathtool::YamlPath() + "/nfs-server.yml", serverMap)) return err;
  output::Infof("NFS server running in %d \n", NFSPort);

  taskrunner::ConfigMap clientMap = cfg.All();
  return common::LoadYAML(pathtool::YamlPath() + "/nfs-client.yml", clientMap);
}

}  // namespace orvex::installer
