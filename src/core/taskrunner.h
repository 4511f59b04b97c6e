#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "host/context.h"
#include "host/error.h"

namespace orvex::taskrunner {

struct PreCheckResult {
  bool skip = false;
  Error err;
};

// What every installer implements. Runners hold no state; one instance per task
// name lives in the registry for the whole run.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Called only after this runner's RunTask failed, just before the process exits.
  virtual Error CleanUp(const ostool::Context& ctx, Config& cfg) = 0;
  virtual std::vector<std::string> DependsOn() = 0;
  // No error: the task passes. Error with skip: skipped. Error without: the run stops.
  virtual PreCheckResult PreCheck(const ostool::Context& ctx, Config& cfg) = 0;
  // `out` is an input stream; the driver always passes none.
  virtual Error RunTask(const ostool::Context& ctx, Config& cfg, std::istream* out) = 0;
};

// The runner for every name without a registered one. Its check fails, so that a
// task list never runs half-way into a misspelt name.
class EmptyRunner : public TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, Config&) override { return {}; }
  std::vector<std::string> DependsOn() override { return {}; }
  PreCheckResult PreCheck(const ostool::Context&, Config&) override { return {false, Error("runner not supported")}; }
  Error RunTask(const ostool::Context&, Config&, std::istream*) override {
    return Error("runner not supported");
  }
};

// Stores `t` under `name`, replacing an earlier runner of that name.
void Register(const std::string& name, std::shared_ptr<TaskRunner> t);
// The runner stored under `name`, or an EmptyRunner.
std::shared_ptr<TaskRunner> NewTask(const std::string& name);
bool IsRegistered(const std::string& name);
// The registered task names, in alphabetical order.
std::vector<std::string> RegisteredNames();
// For a name without a runner: the registered name it most likely means (within two
// edits, or equal once its blanks are dropped), or empty text.
std::string SuggestTask(const std::string& name);

// Set from --dry-run while the command line is read.
extern bool FlagDryRun;

}  // namespace orvex::taskrunner
