#include "installers/platform/pipeline_installer.h"

#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"

namespace orvex::installer {

Error PipelineInstaller::RunTask(const ostool::Context&, taskrunner::Config& cfg, std::istream*) {
  {
    taskrunner::ConfigMap replace = cfg.All();
    if (Error err = common::LoadSQL(pathtool::SqlPath() + "/pl.sql", replace)) output::Warnln(err);
  }
  taskrunner::ConfigMap replace = cfg.All();
  return common::LoadYAML(pathtool::YamlPath() + "/pl.yml", replace);
}

}  // namespace orvex::installer
