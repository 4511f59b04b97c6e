/*
 * Loads a SQL script and then applies a manifest, whose result is the result of the task.
 */
#include "installers/platform/pipeline_installer.h"

#include "deploy/appliers.h"
#include "host/output.h"

namespace orvex::installer {

std::vector<taskrunner::PackageFile> PipelineInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::SqlScript, "pl.sql"}, {taskrunner::FileKind::Manifest, "pl.yml"}};
}

Error PipelineInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, taskrunner::CommandRunner& run) {
  const std::vector<taskrunner::PackageFile> files = Files(cfg);
  {
    // The script's map lives in its own block, so the manifest below starts from a new base map.
    taskrunner::ConfigMap replace = taskrunner::BaseMap(cfg, files[0]);
    const std::string script = taskrunner::PackagePath(files[0]);
    // A failed script is reported, and the manifest is applied all the same.
    if (Error err = common::LoadSQL(ctx, run, common::DatabaseOf(cfg), script, replace)) output::Warnln(err);
  }
  taskrunner::ConfigMap replace = taskrunner::BaseMap(cfg, files[1]);
  return common::LoadYAML(ctx, run, taskrunner::PackagePath(files[1]), replace);
}

}  // namespace orvex::installer
