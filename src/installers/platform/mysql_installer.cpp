/*
 * Opens the MySQL port, fills in the manifest and hands it to run.Apply with a callback for the
 * live part. The callback runs the apply together with a login check under one time limit, so a
 * manifest that kubectl accepts is not yet the end of the task.
 */
#include "installers/platform/mysql_installer.h"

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

std::vector<taskrunner::PackageFile> MysqlInstaller::Files(const taskrunner::Config&) const {
  // The template gets its port from the constant that RunTask also opens in the firewall, so the
  // two cannot drift apart.
  return {{taskrunner::FileKind::ImageManifest, "db.yml", {{"MYSQL_HOST_PORT", std::to_string(kMysqlPort)}}}};
}

Error MysqlInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, taskrunner::CommandRunner& run) {
  openFirewallPorts(ctx, run, {kMysqlPort});

  const taskrunner::PackageFile manifest = Files(cfg).front();
  auto [file, err] = common::PrepareFile(taskrunner::PackagePath(manifest), common::TemplateMap(cfg, manifest));
  if (err) return err;

  const std::string apply = common::KubeApply(file);
  common::NoteManifest(file);
  // The callback holds apply and cfg by reference, so it must run before RunTask returns.
  return run.Apply(ctx, {{file}, {taskrunner::PackagePath(manifest)}, {apply}, [&](const ostool::Context& live) {
                           // The apply and every check share the one deadline. It is not cancelled on
                           // return: an apply still printing goes on until it ends or the deadline passes.
                           auto [wait, cancel] =
                               ostool::WithTimeout(live, std::chrono::seconds(kMysqlStartupTimeoutSeconds));
                           // Built before the apply starts, so an error here returns with nothing
                           // applied by this callback.
                           auto [login, loginErr] = mysqlLoginCheck(cfg, "-hmysqlhost");
                           if (loginErr) return loginErr;
                           ostool::CmdChecker checker(std::move(login));
                           checker.about = mysqlWait(cfg, "login to db-mysql-0");
                           return ostool::Serve(wait, apply, ostool::BashConsole, &checker);
                         }});
}

}  // namespace orvex::installer
