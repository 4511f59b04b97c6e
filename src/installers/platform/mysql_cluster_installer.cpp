#include "installers/platform/mysql_cluster_installer.h"

#include <chrono>

#include "deploy/appliers.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/serve.h"
#include "host/shell.h"
#include "installers/platform/mysql_installer.h"

namespace orvex::installer {

using ostool::ShellQuote;

Error MysqlClusterInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  openFirewallPort(ctx, MysqlClusterPort);

  taskrunner::ConfigMap replace = cfg.All();
  common::WithImage(replace);
  auto [operatorFile, opErr] = common::PrepareFile(pathtool::YamlPath() + "/db-cluster-operator.yaml", replace);
  if (opErr) return opErr;
  auto [clusterFile, clErr] = common::PrepareFile(pathtool::YamlPath() + "/db-cluster-mysql.yaml", replace);
  if (clErr) return clErr;

  auto [wait, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(MysqlClusterStartupTimeoutSeconds));

  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...Yaml stored in %s and %s\n", operatorFile, clusterFile);
    common::RecordDryRun(common::KubeCmd() + " apply -f " + ShellQuote(operatorFile));
    common::RecordDryRun(common::KubeCmd() + " apply -f " + ShellQuote(clusterFile));
    return {};
  }

  // The live commands take kubectl from the search path and KUBECONFIG from the
  // environment.
  if (Error err = ostool::BashConsole(wait, "kubectl apply -f " + ShellQuote(operatorFile)).err) return err;

  const std::string password = cfg.Get("DB_PASSWORD");
  ostool::MaskSecret(password);
  ostool::CmdChecker checker("kubectl exec db-mysql-0 -n" + ShellQuote(cfg.Get("TAVIRA_NAMESPACE")) +
                             " -- mysql -hmysqlhost -uroot -p" + ShellQuote(password));
  return ostool::Serve(wait, "kubectl apply -f " + ShellQuote(clusterFile), ostool::BashConsole, &checker);
}

}  // namespace orvex::installer
