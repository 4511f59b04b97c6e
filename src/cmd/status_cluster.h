#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/status_report.h"
#include "host/shell.h"

// What the cluster says of the workloads and releases the runs applied: asked
// through the package's kubectl and helm, reads only.
namespace orvex::cmd {

// A command bounded in time whose both outputs are captured: the cluster's reads.
using ClusterReader = std::function<ostool::StringResult(const std::string& cmd)>;
// Runs `cmd` through bash, ended after `seconds`.
ClusterReader BoundedReader(int seconds);

// Asks the cluster, through the package's kubectl and helm, for the readiness of
// every workload and release the live components applied. `kubectl`: the prefix the
// command started with (common::KubeCmdFor).
void AskCluster(StatusReport& report, const ClusterReader& read, const std::string& kubectl);

// The pods of a `kubectl get pods -o json` list that are not ready (nor done):
// name, containers, and the reason, as status reads them.
struct PodNotReady {
  std::string name;
  std::vector<std::string> containers;
  std::string reason;
};
std::vector<PodNotReady> NotReadyPods(std::string_view podList);

}  // namespace orvex::cmd
