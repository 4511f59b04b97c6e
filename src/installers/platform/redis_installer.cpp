#include "installers/platform/redis_installer.h"

#include <chrono>

#include "deploy/appliers.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"

namespace orvex::installer {

using ostool::ShellQuote;

Error redisInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  taskrunner::ConfigMap replace = cfg.All();
  common::WithImage(replace);
  replace["REDIS_HOST_PORT"] = std::to_string(redisPort);
  auto [file, err] = common::PrepareFile(pathtool::YamlPath() + "/redis.yml", replace);
  if (err) return err;

  if (taskrunner::FlagDryRun) {
    output::Warnf("Dry-run enabled...Yaml stored in %s\n", file);
    common::RecordDryRun(common::KubeCmd() + " apply -f " + ShellQuote(file));
    return {};
  }

  auto [wait, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(redisStartupTimeoutSeconds));
  ostool::ExecResult r = ostool::BashConsole(wait, "kubectl apply -f " + ShellQuote(file));
  cancel();
  if (r.code != 0) return Errorf("create redis returns code %d", r.code);
  return r.err;
}

}  // namespace orvex::installer
