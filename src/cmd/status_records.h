#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/status_report.h"
#include "core/run_record.h"

// What the run records say each task and component became.
namespace orvex::cmd {

// A record and its id (the file stem), newest first.
struct RecordEntry {
  std::string id;
  manager::RunData run;
};
// Every record in `dir` that can be trusted and read; the others are named in
// `skipped` with why.
std::vector<RecordEntry> LoadRecords(const std::string& dir, std::vector<std::string>& skipped);

// Each (task, component) with the newest live run that reached it, else the newest
// dry run, else "not installed". `known`: (task, component) pairs listed even when
// no run installed them, first, in this order; the records' others follow.
std::vector<ComponentStatus> ComponentsFromRecords(const std::vector<RecordEntry>& records,
                                                   const std::vector<std::pair<std::string, std::string>>& known);

}  // namespace orvex::cmd
