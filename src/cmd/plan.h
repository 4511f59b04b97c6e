#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "deploy/plan_runner.h"

// `plan`: what an install of the named tasks would change on the cluster and on
// this host, asked read-only; nothing is changed and no run is recorded.
namespace orvex::cmd {

struct PlanOptions {
  std::vector<std::string> tasks;  // as install takes them; MOD, else the install's list, when empty
  std::string output = "text";     // or "json"
  bool diff = false;               // the masked unified diffs too
  std::string kubectl;             // the prefix the command started with (common::KubeCmdFor)
};

// The counts of a plan's summary line.
struct PlanCounts {
  int create = 0;
  int change = 0;
  int unchanged = 0;
  int install = 0;
  int reinstall = 0;
  int sql = 0;
  // Whether the install would change anything it can compare.
  bool Changes() const { return create + change + install + reinstall > 0; }
};

PlanCounts CountPlan(const std::vector<common::TaskPlan>& tasks);
// "plan: 3 to create, 2 to change, 14 unchanged, 1 reinstall (deletes data), 12 SQL loads".
std::string PlanSummary(const PlanCounts& counts);
// The text form: a table per task, this host's steps, the summary line last.
std::string PlanText(const common::PlanRunner& plan, bool diff);
std::string PlanJson(const common::PlanRunner& plan, bool diff);

// Exit status 0 when nothing would be created, changed or (re)installed, 2 when
// something would, 1 when the plan could not be made.
int RunPlan(const PlanOptions& opts, taskrunner::Config& cfg);

}  // namespace orvex::cmd
