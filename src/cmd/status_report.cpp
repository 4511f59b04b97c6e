/*
 * Judges a filled report and renders it as JSON or as an aligned table. Both outputs and the exit
 * status rest on the same rule: an object is ready when its reason is empty. Components that are
 * not live are shown but do not count against the result. When the cluster could not be asked,
 * readiness is treated as unknown, not as failed.
 */
#include "cmd/status_report.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>

#include "host/error.h"
#include "host/strings.h"

namespace orvex::cmd {

bool ComponentStatus::Ready() const {
  // A component with no objects is ready, as nothing in it can be waiting.
  return std::all_of(objects.begin(), objects.end(), [](const ObjectStatus& o) { return o.reason.empty(); });
}

// A report without live components is ok, so a machine with nothing installed exits 0.
bool StatusReport::ok() const {
  if (!clusterError.empty()) return false;
  for (const ComponentStatus& c : components) {
    if (!c.live()) continue;
    if (c.outcome != "installed" || !c.Ready()) return false;
  }
  return true;
}

int StatusReport::ExitStatus() const {
  // Tested before ok(), which is also false on a cluster error: 2 means unknown, 1 means known to
  // be not ready.
  if (!clusterError.empty()) return 2;
  return ok() ? 0 : 1;
}

std::string StatusJson(const StatusReport& report) {
  using ojson = nlohmann::ordered_json;
  // Made an array explicitly, so that an empty list prints as [] and not null.
  ojson components = ojson::array();
  for (const ComponentStatus& c : report.components) {
    ojson objects = ojson::array();
    for (const ObjectStatus& o : c.objects) {
      objects.push_back({{"kind", o.kind},
                         {"namespace", o.ns},
                         {"name", o.name},
                         {"ready", o.ready},
                         {"desired", o.desired},
                         {"reason", o.reason}});
    }
    components.push_back({{"name", c.name},
                          {"task", c.task},
                          {"outcome", c.outcome},
                          {"run", c.run.empty() ? ojson(nullptr) : ojson(c.run)},
                          {"at", c.at.empty() ? ojson(nullptr) : ojson(c.at)},
                          {"objects", objects}});
  }
  ojson doc = {{"components", components}, {"ok", report.ok()}};
  if (!report.clusterError.empty()) doc["error"] = report.clusterError;
  // Bytes that are not UTF-8 are replaced, because the default handler would throw on them.
  return doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

std::vector<std::string> StatusText(const StatusReport& report) {
  struct Row {
    std::string cells[6];
    std::vector<std::string> details;
  };
  std::vector<Row> rows;
  // The header is a row like the others, so its titles count towards the column widths.
  rows.push_back({{"COMPONENT", "TASK", "OUTCOME", "READY", "RUN", "AT"}, {}});
  int ready = 0, notReady = 0, notInstalled = 0;
  std::map<std::string, int> others;
  for (const ComponentStatus& c : report.components) {
    Row row;
    std::string readyCell = "-";
    if (c.live() && report.clusterError.empty()) {
      int workloads = 0, up = 0;
      for (const ObjectStatus& o : c.objects) {
        // Pods listed under a workload get a detail line but are not counted. A Deployment with
        // two failing pods reads 0/1, followed by three lines.
        if (!o.underWorkload) {
          ++workloads;
          if (o.reason.empty()) ++up;
        }
        if (!o.reason.empty()) {
          row.details.push_back(
              Sprintf("%s%s %s%s %d/%d %s", o.underWorkload ? "    " : "  ", o.kind, o.ns.empty() ? "" : o.ns + "/", o.name, o.ready, o.desired, o.reason));
        }
      }
      if (workloads > 0) readyCell = Sprintf("%d/%d", up, workloads);
    }
    std::string outcome = c.outcome;
    if (c.dryRun) outcome += " (dry run)";
    row.cells[0] = c.name;
    row.cells[1] = c.task;
    row.cells[2] = outcome;
    row.cells[3] = readyCell;
    row.cells[4] = c.run.empty() ? "-" : c.run;
    row.cells[5] = c.at.empty() ? "-" : c.at;
    rows.push_back(std::move(row));
    if (c.run.empty()) {
      ++notInstalled;
    } else if (!c.live()) {
      // The outcome may carry a note, as in "uninstalled (data kept: 2 claims)". Cutting it off
      // puts them all under one total.
      ++others[c.outcome.rfind("uninstalled", 0) == 0 ? std::string("uninstalled") : c.outcome];
    } else if (c.outcome == "installed" && report.clusterError.empty()) {
      ++(c.Ready() ? ready : notReady);
    } else {
      ++others[c.outcome.rfind("uninstalled", 0) == 0 ? std::string("uninstalled") : c.outcome];
    }
  }
  std::size_t width[6] = {};
  for (const Row& r : rows) {
    // Widths are counted before control characters are escaped.
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], r.cells[i].size());
  }
  std::vector<std::string> lines;
  for (const Row& r : rows) {
    std::string line;
    for (int i = 0; i < 6; ++i) {
      line += i < 5 ? fmt::format("{:<{}}  ", r.cells[i], width[i]) : r.cells[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(ostool::EscapeControl(line));
    for (const std::string& d : r.details) lines.push_back(ostool::EscapeControl(d));
  }
  std::string total = Sprintf("%d components", static_cast<int>(report.components.size()));
  // The first part follows a colon and later ones a comma, as in "5 components: 3 ready, 1 not
  // ready, 1 not installed". Zero counts are left out.
  std::string sep = ": ";
  auto part = [&](int n, const std::string& what) {
    if (n == 0) return;
    total += Sprintf("%s%d %s", sep, n, what);
    sep = ", ";
  };
  if (report.clusterError.empty()) {
    part(ready, "ready");
    part(notReady, "not ready");
  } else {
    // On a cluster error the installed components were counted among the others. The entry is
    // erased once printed, or the loop below would list it again.
    part(others["installed"], "installed, readiness unknown");
    others.erase("installed");
  }
  for (const auto& [what, n] : others) part(n, what);
  part(notInstalled, kNotInstalled);
  lines.push_back(total);
  return lines;
}

}  // namespace orvex::cmd
