#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "host/context.h"

namespace orvex::installer {

// Task `pemba`: links the package's tools, then loads pemba's script and manifests.
// Only the last manifest decides the outcome.
class pembaInstaller : public taskrunner::TaskRunner {
 public:
  Error CleanUp(const ostool::Context& ctx, taskrunner::Config& cfg) override;
  std::vector<std::string> DependsOn() override;
  taskrunner::PreCheckResult PreCheck(const ostool::Context& ctx, taskrunner::Config& cfg) override;
  Error RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream* out) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
};

}  // namespace orvex::installer
