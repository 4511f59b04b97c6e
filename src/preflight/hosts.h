#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "host/context.h"
#include "preflight/host_findings.h"

// The host preflight as a whole: the inventory, one Ansible run against every host,
// and what came back.
namespace orvex::preflight {

struct HostReport {
  std::vector<HostFinding> findings;
  std::vector<std::string> table;
};

// Writes the cluster inventory exactly as the k8s task does, but into the scratch
// directory, and runs the probe on every master and node through Ansible, all
// hosts at once. Every password is registered as a secret first.
HostReport CheckHosts(const ostool::Context& ctx, const taskrunner::Config& cfg);

}  // namespace orvex::preflight
