#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/run.h"
#include "core/run_recorder.h"
#include "core/taskrunner.h"
#include "host/context.h"
#include "host/error.h"

namespace orvex::manager {

// The task list of `install` when MOD is not set.
std::vector<std::string> DefaultTasks();
// The tasks `install` runs for MOD `mod`: DefaultTasks() when it is empty, else
// ReadTaskList(mod).
std::pair<std::vector<std::string>, Error> InstallTasks(std::string_view mod);

// MOD read as written: names split at commas with the blanks around them trimmed
// ("harbor, mysql" is harbor,mysql). An empty name is an error naming its position.
std::pair<std::vector<std::string>, Error> ReadTaskList(std::string_view mod);

struct RunnerWrapper {
  std::string name;
  std::shared_ptr<taskrunner::TaskRunner> runner;
};

class InstallManager {
 public:
  explicit InstallManager(taskrunner::Run& run) : run(&run) {}

  // Runs the task list of `install` (MOD, else k8s then tavira), after listing the
  // configuration with secrets masked.
  void Run();
  // Pre-checks and runs one task; returns only when it succeeded or was skipped.
  void RunTask(const std::string& task);
  // Pre-checks every task, then runs those that passed, in order.
  void RunTaskWithPreCheck(const std::vector<std::string>& ts);

  // What the tasks work on; a task's own manager shares its parent's.
  taskrunner::Run* run;
  // The task whose components this manager runs (tavira's own manager), else empty.
  std::string parent;

 private:
  [[noreturn]] void die(int status);
  // Before the first task of the run: what it started with.
  void beginRun(const std::vector<std::string>& ts);
  // A step that an earlier, resumed run installed: skipped with a line saying so.
  bool installedBefore(const std::string& name);
  // Runs a task whose step is open: recorded as installed, or the run ends after
  // the task's clean-up.
  void install(const std::string& name, taskrunner::TaskRunner& runner, std::size_t step);
  // Ends the run as interrupted, the open step recorded failed, once a signal came.
  void failIfInterrupted(std::size_t step);
};

// Refuses a task list that names a task more than once: the run would install
// it twice. The error names the first such task.
Error DuplicateTaskError(const std::vector<std::string>& ts);


}  // namespace orvex::manager
