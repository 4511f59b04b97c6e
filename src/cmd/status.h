#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/run_record.h"
#include "host/shell.h"

// `orvex-installer status`: what the run records say each task and component
// became, and what the cluster says of the workloads they applied. Reads only.
namespace orvex::cmd {

// A record and its id (the file stem), newest first.
struct RecordEntry {
  std::string id;
  manager::RunData run;
};
// Every record in `dir` that can be trusted and read; the others are named in
// `skipped` with why.
std::vector<RecordEntry> LoadRecords(const std::string& dir, std::vector<std::string>& skipped);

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

// Each (task, component) with the newest live run that reached it, else the newest
// dry run, else "not installed". `known`: (task, component) pairs listed even when
// no run installed them, first, in this order; the records' others follow.
std::vector<ComponentStatus> ComponentsFromRecords(const std::vector<RecordEntry>& records,
                                                   const std::vector<std::pair<std::string, std::string>>& known);

// A command bounded in time whose both outputs are captured: the cluster's reads.
using ClusterReader = std::function<ostool::StringResult(const std::string& cmd)>;
// Runs `cmd` through bash, ended after `seconds`.
ClusterReader BoundedReader(int seconds);

struct StatusReport {
  std::vector<ComponentStatus> components;
  std::string clusterError;  // set when the cluster could not be asked
  bool ok() const;
  // 0 every installed component is ready, 1 one is not, 2 the cluster cannot be asked.
  int ExitStatus() const;
};

// Asks the cluster, through the package's kubectl and helm, for the readiness of
// every workload and release the live components applied.
void AskCluster(StatusReport& report, const ClusterReader& read);

// The pods of a `kubectl get pods -o json` list that are not ready (nor done):
// name, containers, and the reason, as status reads them.
struct PodNotReady {
  std::string name;
  std::vector<std::string> containers;
  std::string reason;
};
std::vector<PodNotReady> NotReadyPods(std::string_view podList);

// The report for the records in `dir`, the cluster asked through `read`.
StatusReport Status(const taskrunner::Config& cfg, const std::string& dir, const ClusterReader& read);

std::string StatusJson(const StatusReport& report);
std::vector<std::string> StatusText(const StatusReport& report);

// The command: prints the report as text or JSON; returns the exit status.
int RunStatus(const std::string& output, const taskrunner::Config& cfg);

}  // namespace orvex::cmd
