/*
 * Deploys a MySQL cluster from two manifests, the operator first and then the cluster itself, with
 * a root login as the check that it is up. RunTask opens the port, renders both files and hands a
 * single ApplyStep to run.commands.Apply. That step carries the kubectl commands as well as a live
 * function that runs them under a deadline.
 */
#include "installers/platform/mysql_cluster_installer.h"

#include <chrono>
#include <string>

#include "deploy/appliers.h"
#include "deploy/manifest_objects.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/serve.h"
#include "host/shell.h"
#include "installers/shared_steps.h"

namespace orvex::installer {

using ostool::ShellQuote;

std::vector<taskrunner::PackageFile> MysqlClusterInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::ImageManifest, "db-cluster-operator.yaml"},
          {taskrunner::FileKind::ImageManifest, "db-cluster-mysql.yaml"}};
}

Error MysqlClusterInstaller::RunTask(taskrunner::Run& run) {
  openFirewallPorts(run, {kMysqlClusterPort});

  // One map for both files: neither adds keys of its own.
  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  const taskrunner::ConfigMap replace = common::TemplateMap(run.images, run.cfg, files[0]);
  // Both files are prepared before either is noted or applied, so an error in the second one
  // leaves the cluster untouched.
  auto [operatorFile, opErr] = common::PrepareFile(taskrunner::PackagePath(files[0]), replace);
  if (opErr) return opErr;
  auto [clusterFile, clErr] = common::PrepareFile(taskrunner::PackagePath(files[1]), replace);
  if (clErr) return clErr;
  common::NoteManifest(run.recorder, operatorFile);
  common::NoteManifest(run.recorder, clusterFile);

  // The first three lists run in parallel: index 0 is the operator and index 1 the cluster in
  // each, so they have to be changed together.
  taskrunner::ApplyStep step{{operatorFile, clusterFile},
                             {taskrunner::PackagePath(files[0]), taskrunner::PackagePath(files[1])},
                             {common::KubeApply(run, operatorFile), common::KubeApply(run, clusterFile)},
                             {}};
  // Captures the locals of RunTask by reference, so it may run only while RunTask has not
  // returned, as during the Apply call below.
  step.live = [&](const ostool::Context& live) {
    // The apply and the checks share the one deadline, which is not cancelled on
    // return (see the mysql task). The live commands take kubectl from the search
    // path and KUBECONFIG from the environment.
    auto [wait, cancel] = ostool::WithTimeout(live, std::chrono::seconds(kMysqlClusterStartupTimeoutSeconds));
    // Built before the first kubectl command, so a failure here returns with nothing applied.
    auto [login, loginErr] = mysqlLoginCheck(run.cfg, "-hmysqlhost -uroot");
    if (loginErr) return loginErr;
    ostool::CmdChecker checker(std::move(login));
    checker.about = mysqlWait(run, "login to the MySQL cluster");
    // The operator's apply has to succeed first; its error ends the step before the cluster
    // manifest is sent.
    if (Error err = ostool::BashConsole(wait, common::KubeApply(run, operatorFile, common::Kubectl::SearchPath)).err) {
      return err;
    }
    return ostool::Serve(wait, common::KubeApply(run, clusterFile, common::Kubectl::SearchPath), ostool::BashConsole,
                         &checker);
  };
  return run.commands.Apply(run.ctx, step);
}

}  // namespace orvex::installer
