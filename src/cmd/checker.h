#pragma once

#include <string>
#include <vector>

#include "cmd/check.h"
#include "core/config.h"

namespace orvex::cmd {

// What the checks found, and what they would skip ("<task> would be skipped: ..."),
// which check prints after the findings.
struct CheckRun {
  CheckReport report;
  std::vector<std::string> notes;
};

CheckRun RunChecks(const CheckOptions& opts, const taskrunner::Config& cfg);

}  // namespace orvex::cmd
