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

Error RedisInstaller::RunTask(taskrunner::Run& run) {
  const taskrunner::PackageFile manifest = Files(run.cfg).front();
  auto [file, err] = common::PrepareFile(taskrunner::PackagePath(manifest), common::TemplateMap(run.images, run.cfg, manifest));
  if (err) return err;
  common::NoteManifest(run.recorder, file);
  const std::string from = taskrunner::PackagePath(manifest);

  auto live = [&run, &file, &from](const ostool::Context& ctx) {
    auto [wait, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(kRedisStartupTimeoutSeconds));
    ostool::ExecResult r = ostool::BashConsole(wait, common::KubeApply(run, file, common::Kubectl::SearchPath));
    cancel();
    if (r.code != 0) {
      Error failed = Errorf("create redis returns code %d", r.code);
      return std::move(common::ManifestHints(failed, run, file, from));
    }
    return r.err;
  };
  return run.commands.Apply(run.ctx, {{file}, {from}, {common::KubeApply(run, file)}, live});
}

}  // namespace orvex::installer
