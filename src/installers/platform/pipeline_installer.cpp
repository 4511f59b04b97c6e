#include "installers/platform/pipeline_installer.h"

#include "deploy/appliers.h"
#include "host/output.h"

namespace orvex::installer {

std::vector<taskrunner::PackageFile> PipelineInstaller::Files(const taskrunner::Config&) const {
  return {{taskrunner::FileKind::SqlScript, "pl.sql"}, {taskrunner::FileKind::Manifest, "pl.yml"}};
}

Error PipelineInstaller::RunTask(taskrunner::Run& run) {
  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  {
    taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, files[0]);
    const std::string script = taskrunner::PackagePath(files[0]);
    if (Error err = common::LoadSQL(run, common::DatabaseOf(run.cfg), script, replace)) output::Warnln(err);
  }
  taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, files[1]);
  return common::LoadYAML(run, taskrunner::PackagePath(files[1]), replace);
}

}  // namespace orvex::installer
