/*
 * Firewall, manifest, SQL and MySQL steps built on the run's command runner and the common
 * loaders. The functions keep no state between calls: what they need comes from the run, its
 * configuration and the caller's map. The two MySQL helpers run no command themselves; they return
 * a command or a wait for the caller to use.
 */
#include "installers/shared_steps.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/run_recorder.h"
#include "deploy/appliers.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"

namespace orvex::installer {

void openFirewallPorts(const taskrunner::Run& run, std::initializer_list<int> ports) {
  for (int port : ports) {
    // With --permanent only the stored configuration changes, so port 6443 stays closed in the
    // running firewall until the reload after the loop.
    run.commands.ChangeHost(run.ctx, {fmt::sprintf("firewall-cmd --zone=public --add-port=%d/tcp --permanent", port),
                                      taskrunner::Echo::Quiet, fmt::format("firewall port {}/tcp", port), {}, port});
  }
  run.commands.ChangeHost(run.ctx, {"firewall-cmd --reload", taskrunner::Echo::Quiet});
}

Error applyComponent(const taskrunner::Run& run, std::string_view component, const std::string& manifest,
                     taskrunner::ConfigMap& replace, bool fatal) {
  if (Error err = common::LoadYAML(run, manifest, replace)) {
    output::Errorf("%s [FAIL] error:%s\n", component, err);
    // A fatal failure goes back to the caller without being recorded here.
    if (fatal) return err;
    run.recorder.AddNonFatal(std::string(component), err.message());
    return {};
  }
  output::Infof("%s [OK]\n", component);
  return {};
}

Error loadInOrder(taskrunner::Run& run, const std::vector<taskrunner::PackageFile>& files) {
  for (const taskrunner::PackageFile& f : files) {
    // A fresh map for each file keeps one file's replacements out of the next.
    taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, f);
    if (f.kind == taskrunner::FileKind::SqlScript) {
      (void)common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(f), replace);
    } else if (Error err = common::LoadYAML(run, taskrunner::PackagePath(f), replace)) {
      return err;
    }
  }
  return {};
}

std::pair<ostool::Command, Error> mysqlLoginCheck(const taskrunner::Config& cfg, std::string_view args) {
  const auto [ns, password] = common::DatabaseOf(cfg);
  // The echo text below contains the password itself, so masking has to be registered before that
  // text can be printed.
  ostool::MaskSecret(password);
  auto [passwordFile, err] = common::WriteSecretFile(keyname::kDbPassword, password);
  if (err) return {ostool::Command(), err};
  // The first string is what runs, reading the password file on standard input, so the file must
  // still exist then; the second is its echo.
  return {ostool::Command{common::MysqlInPod("kubectl ", ns, args) + " <" + ostool::ShellQuote(passwordFile),
                          fmt::format("kubectl exec db-mysql-0 -n{} -- mysql {} -p{}", ostool::ShellQuote(ns), args,
                                      ostool::ShellQuote(password))},
          Error()};
}

ostool::WaitAbout mysqlWait(const taskrunner::Run& run, std::string what) {
  const std::string ns = ostool::ShellQuote(run.cfg.Get(keyname::kTaviraNamespace));
  // run.kubectl must end in a space, since "-n" follows it directly: "kubectl " gives "kubectl -n
  // ...".
  return {"mysql",
          std::move(what),
          {fmt::format("{}-n {} describe pod db-mysql-0", run.kubectl, ns),
           fmt::format("{}-n {} logs db-mysql-0", run.kubectl, ns)}};
}

}  // namespace orvex::installer
