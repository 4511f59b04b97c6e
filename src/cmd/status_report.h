#pragma once

#include <string>
#include <vector>

#include "core/run_record.h"

// What `status` reports of each task and component, and the two forms it is
// printed in.
namespace orvex::cmd {

inline constexpr const char* kNotInstalled = "not installed";

struct ObjectStatus {
  std::string kind;  // Deployment, StatefulSet, DaemonSet, Pod, HelmRelease
  std::string ns;
  std::string name;
  int ready = 0;
  int desired = 0;
  std::string reason;  // why it is not ready; empty when it is
  bool underWorkload = false;  // a pod not ready, listed after the workload it belongs to
};

struct ComponentStatus {
  std::string name;
  std::string task;     // the task it belongs to; its own name for a task
  std::string outcome;  // as the record says, or "not installed"
  std::string run;      // the record's id; empty when not installed
  std::string at;       // when the step began; may be empty
  bool dryRun = false;  // the outcome is a dry run's plan
  std::vector<manager::Applied> applied;
  std::vector<ObjectStatus> objects;  // workloads and releases, then the pods not ready
  // Installed (or failed) by a live run: its workloads are asked after.
  bool live() const { return !dryRun && !run.empty() && outcome != "skipped"; }
  // Every workload and release of it is ready.
  bool Ready() const;
};

struct StatusReport {
  std::vector<ComponentStatus> components;
  std::string clusterError;  // set when the cluster could not be asked
  bool ok() const;
  // 0 every installed component is ready, 1 one is not, 2 the cluster cannot be asked.
  int ExitStatus() const;
};

std::string StatusJson(const StatusReport& report);
std::vector<std::string> StatusText(const StatusReport& report);

}  // namespace orvex::cmd
