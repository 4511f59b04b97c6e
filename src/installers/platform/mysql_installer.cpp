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

Error MysqlInstaller::RunTask(taskrunner::Run& run) {
  openFirewallPorts(run, {kMysqlPort});

  const taskrunner::PackageFile manifest = Files(run.cfg).front();
  auto [file, err] = common::PrepareFile(taskrunner::PackagePath(manifest), common::TemplateMap(run.images, run.cfg, manifest));
  if (err) return err;

  const std::string apply = common::KubeApply(run, file);
  common::NoteManifest(run.recorder, file);
  auto live = [&](const ostool::Context& ctx) {
    // The apply and every check share the one deadline. It is not cancelled on
    // return: an apply still printing goes on until it ends or the deadline passes.
    auto [wait, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(kMysqlStartupTimeoutSeconds));
    auto [login, loginErr] = mysqlLoginCheck(run.cfg, "-hmysqlhost");
    if (loginErr) return loginErr;
    ostool::CmdChecker checker(std::move(login));
    checker.about = mysqlWait(run, "login to db-mysql-0");
    return ostool::Serve(wait, apply, ostool::BashConsole, &checker);
  };
  return run.commands.Apply(run.ctx, {{file}, {taskrunner::PackagePath(manifest)}, {apply}, live});
}

}  // namespace orvex::installer
