#include "installers/platform/tavira_installer.h"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/install_manager.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "host/strings.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {
namespace {

using ostool::ShellQuote;

// Lists the masters' names and addresses: an unreachable cluster, or one without a
// master, ends the task. Kubernetes 1.24 dropped the master label; such a
// cluster's masters carry only the control-plane one, asked next.
Error checkCluster(const ostool::Context& ctx, const std::string& kubectl) {
  constexpr const char* labels[] = {"node-role.kubernetes.io/master", "node-role.kubernetes.io/control-plane"};
  for (const char* label : labels) {
    // pipefail: without it the pipeline ends with awk's status and a cluster that
    // does not answer would be reported as one without masters.
    const std::string query = fmt::sprintf(
        "set -o pipefail; %s get nodes -owide --selector=%s |awk 'NR>1{print $1,$6}'", kubectl, label);
    ostool::StringResult r = ostool::BashString(ctx, query);
    if (r.code != 0) {
      output::Errorln("无法连接k8s, code:", r.code);
      Error err = Errorf("kubectl return code %d", r.code);
      for (const std::string& line : ostool::LastLines(r.errOut, 5)) err.Hint("kubectl: " + line);
      return std::move(err.Hint(fmt::sprintf("next: %scluster-info", kubectl)));
    }
    if (r.err) {
      output::Errorln("无法连接k8s:", r.err);
      return r.err;
    }
    if (!r.out.empty()) return {};
  }
  output::Errorln("master not found");
  // How many nodes the cluster lists at all tells a wrong cluster from unlabelled masters.
  ostool::StringResult all = ostool::BashString(ctx, fmt::sprintf("%s get nodes --no-headers -o name", kubectl));
  const std::string listed =
      all.code == 0 ? fmt::sprintf("the cluster lists %d nodes", ostool::LastLines(all.out, SIZE_MAX).size())
                    : std::string("listing every node failed too");
  return Error("master not found")
      .Hint(fmt::sprintf("no node is labelled %s or %s; %s", labels[0], labels[1], listed))
      .Hint(fmt::sprintf("next: %sget nodes --show-labels", kubectl));
}

constexpr const char* kTaviraStorageClass = "local-path-storage.yaml";

}  // namespace

std::vector<taskrunner::PackageFile> TaviraInstaller::Files(const taskrunner::Config&) const {
  std::vector<taskrunner::PackageFile> files;
  for (const char* tool : kPackageTools) files.push_back({taskrunner::FileKind::Tool, tool});
  files.push_back({taskrunner::FileKind::Manifest, kTaviraStorageClass});
  return files;
}

std::vector<taskrunner::TaskKey> TaviraInstaller::Keys(const taskrunner::Config& cfg) const {
  using taskrunner::KeyRule;
  std::vector<taskrunner::TaskKey> keys = {{keyname::kHarborEnabled, KeyRule::Switch}};
  if (cfg.Get(keyname::kHarborEnabled) == "1") keys.push_back({keyname::kHarborNamespace, KeyRule::NotEmpty});
  for (const taskrunner::TaskKey& k : databaseKeys()) keys.push_back(k);
  keys.push_back({keyname::kRedisPassword, KeyRule::NotEmpty});
  for (const char* key : {keyname::kMysqlClusterEnabled, keyname::kIrloEnabled, keyname::kPembaEnabled}) {
    keys.push_back({key, KeyRule::Switch});
  }
  keys.push_back({keyname::kUrlDomain, KeyRule::Domain});
  keys.push_back({keyname::kHttpProtocol, KeyRule::Plain});
  return keys;
}

std::vector<std::string> TaviraInstaller::ConfigProblems(const taskrunner::Config& cfg) const {
  if (!cfg.Get(keyname::kUrlDomain).empty() || !cfg.Get(keyname::kK8sVip).empty()) return {};
  return {"K8S_VIP is empty: URL_DOMAIN would stay empty and the console's addresses would have no host"};
}

Error TaviraInstaller::DeriveValues(taskrunner::Config& cfg) const {
  Error err;
  setDefaultForConfig(cfg, &err);
  return err;
}

std::vector<std::string> TaviraInstaller::Components(const taskrunner::Config& cfg) const {
  return taviraComponents(cfg);
}

std::vector<std::string> taviraComponents(const taskrunner::Config& cfg) {
  const char* database = cfg.Get(keyname::kMysqlClusterEnabled) == "1" ? "mysql-cluster" : "mysql";
  return {"harbor", "nfs-storageclass", database, "redis", "platform", "dunmo", "osmer", "irlo", "pemba"};
}

taskrunner::Config& setDefaultForConfig(taskrunner::Config& cfg, Error* err) {
  if (cfg.Get(keyname::kUrlDomain).empty()) {
    Error setErr = cfg.Set(keyname::kUrlDomain, cfg.Get(keyname::kK8sVip));
    if (err) *err = std::move(setErr);
  }
  return cfg;
}

Error TaviraInstaller::RunTask(taskrunner::Run& run) {
  // The package's own tools serve the default kubectl prefix and helm path; links
  // that cannot be made leave whatever is installed in place.
  common::LinkPackageTools(run, kPackageTools);

  auto masters = [&run](const ostool::Context& ctx) { return checkCluster(ctx, run.kubectl); };
  if (Error err = run.commands.Ask(run.ctx, masters)) return err;
  // The namespaces may exist already.
  std::vector<std::string> namespaces;
  if (run.cfg.Get(keyname::kHarborEnabled) == "1") namespaces.push_back(run.cfg.Get(keyname::kHarborNamespace));
  namespaces.push_back(run.cfg.Get(keyname::kTaviraNamespace));
  for (const std::string& ns : namespaces) {
    const std::string create = fmt::sprintf("%s create ns %s", run.kubectl, ShellQuote(ns));
    (void)run.commands.ChangeCluster(run.ctx, {create, create}, taskrunner::Echo::Console);
  }

  // A storage class that cannot be applied is not fatal: the components that need
  // it fail on their own.
  taskrunner::ConfigMap replace = run.cfg.All();
  (void)common::LoadYAML(run, fmt::sprintf("%s/%s", pathtool::YamlPath(), kTaviraStorageClass), replace);

  const std::vector<std::string> components = Components(run.cfg);
  if (Error err = DeriveValues(run.cfg)) return err;

  // Ends the process itself when a component fails.
  manager::InstallManager im(run);
  im.parent = "tavira";
  im.RunTaskWithPreCheck(components);

  const std::string protocol = run.cfg.Get(keyname::kHttpProtocol);
  const std::string domain = run.cfg.Get(keyname::kUrlDomain);
  output::Infoln("Congratulations!");
  output::Infoln("Tavira installed successfully");
  output::Infof("You can access %s://%s/almon for administrator\n", protocol, domain);
  output::Infof("and access %s://%s/ for common user\n", protocol, domain);
  return {};
}

}  // namespace orvex::installer
