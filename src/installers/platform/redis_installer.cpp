/*
 * Fills in the Redis manifest and hands it to run.Apply with a callback that runs kubectl under a
 * time limit. Unlike the MySQL task it makes no login check: the callback is done when kubectl
 * returns.
 */
#include "installers/platform/redis_installer.h"

#include <chrono>

#include "deploy/appliers.h"
#include "deploy/manifest_objects.h"
#include "deploy/templating.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/shell.h"

namespace orvex::installer {

using ostool::ShellQuote;

std::vector<taskrunner::PackageFile> RedisInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::ImageManifest, "redis.yml", {{"REDIS_HOST_PORT", std::to_string(kRedisPort)}}}};
}

Error RedisInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, taskrunner::CommandRunner& run) {
  const taskrunner::PackageFile manifest = Files(cfg).front();
  auto [file, err] = common::PrepareFile(taskrunner::PackagePath(manifest), common::TemplateMap(cfg, manifest));
  if (err) return err;
  common::NoteManifest(file);
  const std::string from = taskrunner::PackagePath(manifest);

  // file and from are captured by reference, so the callback must run while RunTask is still
  // active.
  return run.Apply(ctx, {{file}, {from}, {common::KubeApply(file)}, [&file, &from](const ostool::Context& live) {
                           auto [wait, cancel] =
                               ostool::WithTimeout(live, std::chrono::seconds(kRedisStartupTimeoutSeconds));
                           ostool::ExecResult r =
                               ostool::BashConsole(wait, common::KubeApply(file, common::Kubectl::SearchPath));
                           // Nothing else uses the deadline once kubectl has returned, so it is
                           // released on both paths below.
                           cancel();
                           // A non-zero exit code becomes an error that names the code and goes
                           // through ManifestHints with the prepared file and its source; with
                           // code 0, r.err still decides.
                           if (r.code != 0) {
                             Error failed = Errorf("create redis returns code %d", r.code);
                             return std::move(common::ManifestHints(failed, file, from));
                           }
                           return r.err;
                         }});
}

}  // namespace orvex::installer
