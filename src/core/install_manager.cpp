#include "core/install_manager.h"

#include <optional>

#include "core/config_keys.h"
#include "host/exit.h"
#include "host/output.h"
#include "host/strings.h"

namespace orvex::manager {

using output::Infof;
using output::Infoln;
using output::Warnf;

std::vector<std::string>& tasks() {
  static std::vector<std::string> list{"k8s", "tavira"};
  return list;
}

InstallManager New(taskrunner::Config& cfg) { return InstallManager(cfg, ostool::Context::Background()); }

namespace {
std::optional<InstallManager>& im() {
  static std::optional<InstallManager> m;
  return m;
}

// After a failed check of a name that has no runner: the name it likely means.
void warnNearMiss(const std::string& name) {
  if (taskrunner::IsRegistered(name)) return;
  if (std::string near = taskrunner::SuggestTask(name); !near.empty()) Warnf("did you mean \"%s\"?\n", near);
}
}  // namespace

InstallManager& IM() { return *im(); }
void SetIM(InstallManager m) { im().emplace(std::move(m)); }

void InstallManager::die(int status) {
  if (exit) exit(status);
  ostool::Exit(status);
}

void InstallManager::Run() {
  const std::string mods = cfg->Get("MOD");
  if (!mods.empty()) tasks() = ostool::SplitComma(mods);

  Infoln("Read installer configs:");
  for (const auto& [key, value] : cfg->All()) {
    const bool masked = taskrunner::IsSecretKey(key) && !value.empty();
    Infoln(key, "=", masked ? std::string("******") : value);
  }
  RunTaskWithPreCheck(tasks());
}

void InstallManager::RunTask(const std::string& task) {
  Infof("%s is installing...\n", task);
  auto runner = taskrunner::NewTask(task);
  auto [skip, err] = runner->PreCheck(ctx, *cfg);
  if (err) {
    Warnf("%s checked failed: %s\n", task, err);
    if (skip) {
      Warnf("%s is skiped... \n", task);
      return;
    }
    output::Errorf("%s exits \n", task);
    warnNearMiss(task);
    die(1);
  }
  if (Error runErr = runner->RunTask(ctx, *cfg, nullptr)) {
    output::Errorf("%s exits with error %s\n", task, runErr);
    runner->CleanUp(ctx, *cfg);
    die(1);
  }
  Infof("%s is installed\n", task);
}

void InstallManager::RunTaskWithPreCheck(const std::vector<std::string>& ts) {
  Infoln("Pre check begins...");
  std::vector<runnerWrapper> taskRunners;
  for (const std::string& name : ts) {
    auto runner = taskrunner::NewTask(name);
    Infof("Checking %s \n", name);
    auto [skip, err] = runner->PreCheck(ctx, *cfg);
    if (err && skip) {
      Warnf("checked %s and got message: %s\n", name, err);
      Infof("%s is skipped\n", name);
      continue;
    }
    if (err) {
      output::Errorf("%s checked failed: %s\n", name, err);
      warnNearMiss(name);
      die(1);
    }
    Infof("%s passed ...\n", name);
    taskRunners.push_back({name, runner});
  }
  Infoln("Check finished ...");
  for (const runnerWrapper& w : taskRunners) {
    Infof("%s is installing...\n", w.name);
    if (Error err = w.runner->RunTask(ctx, *cfg, nullptr)) {
      output::Errorf("%s exits with error %s\n", w.name, err);
      w.runner->CleanUp(ctx, *cfg);
      die(1);
    }
    Infof("%s is installed\n", w.name);
  }
}

}  // namespace orvex::manager
