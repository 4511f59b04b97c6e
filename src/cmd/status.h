#pragma once

#include <string>

#include "cmd/status_cluster.h"
#include "cmd/status_report.h"
#include "core/config.h"

// `orvex-installer status`: what the run records say each task and component
// became, and what the cluster says of the workloads they applied. Reads only.
namespace orvex::cmd {

// The report for the records in `dir`, the cluster asked through `read` and `kubectl`.
StatusReport Status(const taskrunner::Config& cfg, const std::string& dir, const ClusterReader& read,
                    const std::string& kubectl);

// The command: prints the report as text or JSON; returns the exit status.
int RunStatus(const std::string& output, const taskrunner::Config& cfg, const std::string& kubectl);

}  // namespace orvex::cmd
