#include "core/install_manager.h"

#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/config_keys.h"
#include "host/exit.h"
#include "host/log.h"
#include "host/output.h"
#include "host/signals.h"
#include "host/strings.h"

namespace orvex::manager {

using output::Infof;
using output::Infoln;
using output::Warnf;

std::vector<std::string> DefaultTasks() { return {"k8s", "tavira"}; }

std::pair<std::vector<std::string>, Error> ReadTaskList(std::string_view mod) {
  std::vector<std::string> names = ostool::SplitComma(mod);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string& name = names[i];
    const std::size_t first = name.find_first_not_of(" \t");
    // Trims blanks and tabs around the name, so "k8s, tavira" gives k8s and tavira. An entry of
    // blanks alone becomes empty and is refused, with its position counted from 1.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name.empty()) return {{}, Errorf("MOD holds an empty task name at position %d", i + 1)};
  }
  return {names, {}};
}

std::pair<std::vector<std::string>, Error> InstallTasks(std::string_view mod) {
  // Only a wholly empty MOD selects the defaults; one made of blanks goes on to ReadTaskList and
  // is an error.
  if (mod.empty()) return {DefaultTasks(), {}};
  return ReadTaskList(mod);
}

namespace {

// After a failed check of a name that has no runner: the name it likely means.
void warnNearMiss(const std::string& name) {
  // A registered name failed its check for some other reason than spelling, so a suggestion would
  // mislead.
  if (taskrunner::IsRegistered(name)) return;
  if (std::string near = taskrunner::SuggestTask(name); !near.empty()) Warnf("did you mean \"%s\"?\n", near);
}
}  // namespace

void InstallManager::die(int status) {
  if (run->exit) run->exit(status);
  ostool::Exit(status);
}

void InstallManager::beginRun(const std::vector<std::string>& ts) {
  if (!parent.empty()) return;
  run->recorder.CaptureConfig(run->cfg);
  run->recorder.SetTasks(ts);
}

bool InstallManager::installedBefore(const std::string& name) {
  std::optional<std::string> id = run->recorder.InstalledBefore(name, parent);
  if (!id) return false;
  Infof("%s was installed by the run of %s, skipping\n", name, *id);
  run->recorder.AddResumed(name, parent, *id);
  return true;
}

// A step (or its pre-check) that ran while the run was interrupted saw its context
// end part-way: whatever it returned, it has not done its work, and a resumed run
// must repeat it.
void InstallManager::failIfInterrupted(std::size_t step) {
  const int sig = ostool::Interruption();
  if (sig == 0) return;
  run->recorder.Close(step, Outcome::Failed, fmt::format("interrupted by signal {}", sig));
  die(128 + sig);
}

void InstallManager::install(const std::string& name, taskrunner::TaskRunner& runner, std::size_t step) {
  failIfInterrupted(step);
  run->recorder.MarkRun(step);
  run->commands.Begin(name);
  Error err = runner.RunTask(*run);
  failIfInterrupted(step);
  if (err) {
    run->recorder.Close(step, Outcome::Failed, err.message());
    output::Errorf("%s exits with error %s\n", name, err);
    output::ErrorHints(err);
    if (Error cleanErr = runner.CleanUp(run->ctx, run->cfg)) {
      log::ErrorRecord{Sprintf("%s clean-up failed: %s", name, cleanErr)};
    }
    die(1);
  }
  run->recorder.Close(step, run->commands.Done());
  Infof("%s is installed\n", name);
}

Error DuplicateTaskError(const std::vector<std::string>& ts) {
  // The views point into `ts`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& name : ts) {
    // An empty name is a fault of its own, not a repeated task.
    if (!name.empty() && !seen.insert(name).second) return Errorf("MOD names %s twice", name);
  }
  return {};
}

void InstallManager::Run() {
  auto [names, err] = InstallTasks(run->cfg.Get(keyname::kMod));
  if (err) {
    output::Errorln(err);
    die(1);
  }
  if (Error twice = DuplicateTaskError(names)) {
    output::Errorln(twice);
    die(1);
  }

  Infoln("Read installer configs:");
  for (const auto& [key, value] : run->cfg.All()) {
    const bool masked = taskrunner::IsSecretKey(key) && !value.empty();
    Infoln(key, "=", masked ? std::string("******") : value);
  }
  RunTaskWithPreCheck(names);
}

void InstallManager::RunTask(const std::string& task) {
  beginRun({task});
  if (installedBefore(task)) return;
  Infof("%s is installing...\n", task);
  const std::size_t step = run->recorder.Add(task, parent);
  run->recorder.Open(step);
  auto runner = taskrunner::NewTask(task);
  auto [skip, err] = runner->PreCheck(run->ctx, run->cfg);
  failIfInterrupted(step);
  if (err) {
    Warnf("%s checked failed: %s\n", task, err);
    if (skip) {
      run->recorder.Close(step, Outcome::Skipped, err.message());
      Warnf("%s is skiped... \n", task);
      return;
    }
    run->recorder.Close(step, Outcome::Failed, err.message());
    output::Errorf("%s exits \n", task);
    warnNearMiss(task);
    die(1);
  }
  install(task, *runner, step);
}

void InstallManager::RunTaskWithPreCheck(const std::vector<std::string>& ts) {
  beginRun(ts);
  Infoln("Pre check begins...");
  std::vector<RunnerWrapper> taskRunners;
  std::vector<std::size_t> steps;
  for (const std::string& name : ts) {
    if (installedBefore(name)) continue;
    auto runner = taskrunner::NewTask(name);
    Infof("Checking %s \n", name);
    const std::size_t step = run->recorder.Add(name, parent);
    run->recorder.Open(step);
    auto [skip, err] = runner->PreCheck(run->ctx, run->cfg);
    failIfInterrupted(step);
    if (err && skip) {
      run->recorder.Close(step, Outcome::Skipped, err.message());
      Warnf("checked %s and got message: %s\n", name, err);
      Infof("%s is skipped\n", name);
      continue;
    }
    if (err) {
      run->recorder.Close(step, Outcome::Failed, err.message());
      output::Errorf("%s checked failed: %s\n", name, err);
      warnNearMiss(name);
      die(1);
    }
    // Timed from its run; until then it has not run.
    run->recorder.Pend(step);
    Infof("%s passed ...\n", name);
    taskRunners.push_back({name, runner});
    steps.push_back(step);
  }
  Infoln("Check finished ...");
  for (std::size_t i = 0; i < taskRunners.size(); ++i) {
    const RunnerWrapper& w = taskRunners[i];
    Infof("%s is installing...\n", w.name);
    run->recorder.Open(steps[i]);
    install(w.name, *w.runner, steps[i]);
  }
}

}  // namespace orvex::manager
