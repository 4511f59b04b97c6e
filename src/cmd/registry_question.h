#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/run_record.h"

namespace orvex::cmd {

// A task an install would run: a component names the task it belongs to.
struct PlannedTask {
  std::string name;
  std::string parent;
};

// The tasks an install of `mod` (MOD, then "k8s,tavira", when not given) would
// run, components included, in run order. Those whose check would skip or stop
// them are left out, and so are unknown names: the install reports them.
std::vector<PlannedTask> TasksThatRun(const std::string& mod, bool modGiven, const taskrunner::Config& cfg);

// One line the operator typed on standard input, without its line end and the
// blanks around it.
std::string ReadAnswerLine();

// Settles, before anything changes, whether a run that installs harbor may replace
// the release that is there: reinstalling deletes the registry's images and data.
// Asked only when the cluster says the release exists, and not when k8s runs
// first (the cluster is made then) nor in a dry run. A terminal is asked; --yes
// answers for it; without either the run is refused. Returns 0 to go on (with the
// answer to record, when one was given), 1 when the run must end: its lines are
// printed and nothing was changed.
int SettleRegistryReinstall(const std::vector<PlannedTask>& tasks, const taskrunner::Config& cfg, bool dryRun,
                            bool yes, std::optional<manager::Answer>& answer);

}  // namespace orvex::cmd
