#pragma once

#include <string>
#include <vector>

#include "preflight/host_findings.h"

// The host table the preflight prints: one line per host, one column per check.
namespace orvex::preflight {

// One table line per host with a mark per check: "ok", "FAIL", "warn", or "-" for
// a check that could not run; the first line names the columns.
std::vector<std::string> HostTable(const std::vector<HostResult>& results, const std::vector<HostFinding>& findings);

}  // namespace orvex::preflight
