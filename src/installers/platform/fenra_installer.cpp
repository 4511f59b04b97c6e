#include "installers/platform/fenra_installer.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"
#include "installers/business_node.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

using ostool::ShellQuote;

// "--timeout=0s" makes kubectl check once; a pod that does not exist yet fails the
// check instead of the whole wait.
constexpr const char* kFenraReady = "kubectl wait --for=condition=Ready pod/fenra-0 -norvex-system --timeout=0s";

constexpr const char* kAddManager = "kubectl exec -it fenra-0 -norvex-system -- bin/addcluster --name manager";
constexpr const char* kAddBusiness =
    "kubectl exec -it fenra-0 -norvex-system -- bin/addcluster --name business --auth-type basic --host "
    "https://%s:6443 --username %s --password %s";

}  // namespace

std::optional<std::string> fenraBusinessHost(std::string_view busCfg) {
  if (busCfg.empty() || busCfg == "{}") return std::nullopt;
  std::vector<BusinessNode> busMasters = DecodeHostList(busCfg);
  if (busMasters.empty()) return std::nullopt;
  return std::move(busMasters.front().Host);
}

bool waitUntilUp(const ostool::Context& ctx, ostool::LivenessChecker& checker, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds period) {
  auto [wait, cancel] = ostool::WithTimeout(ctx, timeout);
  bool up = false;
  while (!(up = checker.LivenessCheck(wait))) {
    if (wait.WaitUntil(ostool::Context::Clock::now() + period)) break;
  }
  cancel();
  return up;
}

std::vector<taskrunner::PackageFile> FenraInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::Manifest, "fenra.yml"}};
}

Error FenraInstaller::RunTask(taskrunner::Run& run) {
  openFirewallPorts(run, {kFenraHttpPort});

  const taskrunner::PackageFile manifest = Files(run.cfg).front();
  taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, manifest);
  if (Error err = common::LoadYAML(run, taskrunner::PackagePath(manifest), replace)) return err;

  // The registrations exec into the pod, so they need it running; a pod still
  // starting is given the time and then tried anyway.
  ostool::CmdChecker ready(kFenraReady);
  const bool up = run.commands.AwaitReady(run.ctx, [&ready](const ostool::Context& wait) {
    return waitUntilUp(wait, ready, std::chrono::seconds(kFenraStartupTimeoutSeconds),
                       std::chrono::seconds(ostool::kLivenessCheckPeriodSecond));
  });
  // An interrupted wait proves nothing about the pod: the step fails.
  if (Error err = run.ctx.Err()) return err;
  if (!up) {
    output::Warnf("fenra-0 is not ready after %d seconds, registering the clusters anyway\n",
                  kFenraStartupTimeoutSeconds);
  }

  // Registrations that fail can be repeated by hand inside the pod.
  if (Error err = run.commands.ChangeCluster(run.ctx, {kAddManager, kAddManager}, taskrunner::Echo::Quiet)) return err;

  const std::optional<std::string> host = fenraBusinessHost(run.cfg.Get(keyname::kBusinessMasters));
  if (!host) return {};

  const std::string password = taskrunner::TaskKeyValue(run.cfg, Keys(run.cfg), keyname::kFenraBusinessPassword);
  ostool::MaskSecret(password);
  auto [passwordFile, err] = common::WriteSecretFile(keyname::kFenraBusinessPassword, password);
  if (err) return err;
  // addcluster takes the password only as an argument: a shell in the pod reads it
  // from the file's line, so that it stands in no argument list on this host.
  const ostool::Command addBusiness{
      fmt::format("kubectl exec -i fenra-0 -norvex-system -- sh -c {} <{}",
                  ShellQuote(fmt::format("IFS= read -r password && exec bin/addcluster --name business --auth-type "
                                         "basic --host {} --username dunmoadmin --password \"$password\"",
                                         ShellQuote(fmt::format("https://{}:6443", *host)))),
                  ShellQuote(passwordFile)),
      fmt::sprintf(kAddBusiness, ShellQuote(*host), "dunmoadmin", ShellQuote(password))};
  return run.commands.ChangeCluster(run.ctx, addBusiness, taskrunner::Echo::Quiet);
}

std::vector<taskrunner::TaskKey> FenraInstaller::Keys(const taskrunner::Config&) const {
  return {{keyname::kFenraBusinessPassword, taskrunner::KeyRule::Plain, "zmr5602e19guarded"},
          {keyname::kBusinessMasters, taskrunner::KeyRule::Plain}};
}

}  // namespace orvex::installer
