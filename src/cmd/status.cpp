#include "cmd/status.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "cmd/integrity.h"
#include "core/run_store.h"
#include "deploy/appliers.h"
#include "host/context.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/strings.h"
#include "installers/platform/tavira_installer.h"

namespace orvex::cmd {
namespace {

using nlohmann::json;
using ostool::ShellQuote;

constexpr std::string_view kResumedPrefix = "installed by the run of ";
constexpr const char* kNotInstalled = "not installed";

bool isWorkload(const std::string& kind) {
  return kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "Pod";
}

// kubectl's own words when it failed: its error output, else how the command ended.
std::string kubectlMessage(const ostool::StringResult& r) {
  std::string text = r.errOut.empty() ? r.out : r.errOut;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = r.err ? r.err.message() : Sprintf("exit status %d", r.code);
  return EscapeControl(text);
}

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int num(const json& j, const char* key, int fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

const json& at(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// The workload a pod belongs to: its owner, with a ReplicaSet read as the
// Deployment that made it ("web-5d8f7c" of "web").
std::pair<std::string, std::string> podOwner(const json& pod) {
  const json& owners = at(at(pod, "metadata"), "ownerReferences");
  if (!owners.is_array() || owners.empty()) return {"Pod", str(at(pod, "metadata"), "name")};
  std::string kind = str(owners[0], "kind");
  std::string name = str(owners[0], "name");
  if (kind == "ReplicaSet") {
    kind = "Deployment";
    if (auto dash = name.rfind('-'); dash != std::string::npos) name.resize(dash);
  }
  return {kind, name};
}

// Ready, or why not: the first waiting or ended container's reason, else the pod's.
std::pair<bool, std::string> podReadiness(const json& pod, int& readyContainers, int& containers) {
  const json& status = at(pod, "status");
  readyContainers = 0;
  containers = 0;
  std::string reason;
  if (const json& cs = at(status, "containerStatuses"); cs.is_array()) {
    for (const json& c : cs) {
      ++containers;
      if (at(c, "ready").is_boolean() && at(c, "ready").get<bool>()) {
        ++readyContainers;
        continue;
      }
      if (!reason.empty()) continue;
      reason = str(at(at(c, "state"), "waiting"), "reason");
      if (reason.empty()) reason = str(at(at(c, "state"), "terminated"), "reason");
    }
  }
  const std::string phase = str(status, "phase");
  if (phase == "Succeeded") return {true, {}};
  bool ready = false;
  std::string conditionReason;
  if (const json& conditions = at(status, "conditions"); conditions.is_array()) {
    for (const json& c : conditions) {
      if (str(c, "type") != "Ready") continue;
      ready = str(c, "status") == "True";
      conditionReason = str(c, "reason");
    }
  }
  if (ready) return {true, {}};
  if (reason.empty()) reason = str(status, "reason");
  if (reason.empty()) reason = conditionReason;
  if (reason.empty()) reason = phase.empty() ? "not ready" : phase;
  return {false, reason};
}

// One object's readiness from the items kubectl listed in its namespace.
void workloadStatus(const manager::AppliedObject& o, const json& items, std::vector<ObjectStatus>& out) {
  ObjectStatus s{o.kind, o.ns, o.name, 0, 1, {}};
  const json* found = nullptr;
  for (const json& item : items) {
    if (str(item, "kind") == o.kind && str(at(item, "metadata"), "name") == o.name) {
      found = &item;
      break;
    }
  }
  if (!found) {
    s.reason = "not found";
    out.push_back(s);
    return;
  }
  if (s.ns.empty()) s.ns = str(at(*found, "metadata"), "namespace");
  const json& spec = at(*found, "spec");
  const json& status = at(*found, "status");
  if (o.kind == "Deployment" || o.kind == "StatefulSet") {
    s.desired = num(spec, "replicas", 1);
    s.ready = num(status, "readyReplicas", 0);
  } else if (o.kind == "DaemonSet") {
    s.desired = num(status, "desiredNumberScheduled", 0);
    s.ready = num(status, "numberReady", 0);
  }
  std::vector<ObjectStatus> pods;
  for (const json& item : items) {
    if (str(item, "kind") != "Pod") continue;
    if (o.kind == "Pod" ? &item != found : podOwner(item) != std::make_pair(o.kind, o.name)) continue;
    int readyContainers = 0, containers = 0;
    auto [ready, reason] = podReadiness(item, readyContainers, containers);
    if (o.kind == "Pod") {
      s.ready = ready ? 1 : 0;
      if (!ready) s.reason = reason;
      continue;
    }
    if (ready) continue;
    pods.push_back({"Pod", str(at(item, "metadata"), "namespace"), str(at(item, "metadata"), "name"), readyContainers,
                    containers, reason, true});
  }
  if (o.kind != "Pod" && s.ready < s.desired) s.reason = pods.empty() ? "not ready" : pods.front().reason;
  out.push_back(s);
  out.insert(out.end(), pods.begin(), pods.end());
}

}  // namespace

std::vector<RecordEntry> LoadRecords(const std::string& dir, std::vector<std::string>& skipped) {
  std::vector<RecordEntry> out;
  if (Error err = manager::CheckRecordDirForReading(dir)) {
    skipped.push_back(err.message());
    return out;
  }
  auto [names, err] = manager::ListRecords(dir);
  if (err) {
    skipped.push_back(err.message());
    return out;
  }
  for (const std::string& name : names) {
    auto [text, rerr] = manager::ReadRecordFile(dir + "/" + name);
    if (rerr) {
      skipped.push_back(rerr.message());
      continue;
    }
    auto [run, perr] = manager::ParseRecord(text);
    if (perr) {
      skipped.push_back(Sprintf("run record %s: %s", name, perr));
      continue;
    }
    run.id = name.substr(0, name.size() - 5);
    out.push_back({run.id, std::move(run)});
  }
  return out;
}

std::vector<PodNotReady> NotReadyPods(std::string_view podList) {
  std::vector<PodNotReady> out;
  const json list = json::parse(podList.begin(), podList.end(), nullptr, false);
  if (!at(list, "items").is_array()) return out;
  for (const json& pod : at(list, "items")) {
    int readyContainers = 0, containers = 0;
    auto [ready, reason] = podReadiness(pod, readyContainers, containers);
    if (ready) continue;
    PodNotReady p{str(at(pod, "metadata"), "name"), {}, reason};
    if (const json& cs = at(at(pod, "spec"), "containers"); cs.is_array()) {
      for (const json& c : cs) {
        if (std::string name = str(c, "name"); !name.empty()) p.containers.push_back(std::move(name));
      }
    }
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

bool ComponentStatus::Ready() const {
  return std::all_of(objects.begin(), objects.end(), [](const ObjectStatus& o) { return o.reason.empty(); });
}

std::vector<ComponentStatus> ComponentsFromRecords(const std::vector<RecordEntry>& records,
                                                   const std::vector<std::pair<std::string, std::string>>& known) {
  // (parent, name): a task has no parent.
  using Key = std::pair<std::string, std::string>;
  std::vector<Key> order;
  auto keyOf = [](const std::string& task, const std::string& name) { return Key{task == name ? "" : task, name}; };
  for (const auto& [task, name] : known) {
    if (std::find(order.begin(), order.end(), keyOf(task, name)) == order.end()) order.push_back(keyOf(task, name));
  }
  for (const RecordEntry& r : records) {
    for (const manager::Step& s : r.run.steps) {
      if (std::find(order.begin(), order.end(), Key{s.parent, s.name}) == order.end()) order.push_back({s.parent, s.name});
    }
  }
  auto stepOf = [](const RecordEntry& r, const Key& k) -> const manager::Step* {
    for (const manager::Step& s : r.run.steps) {
      if (s.parent == k.first && s.name == k.second) return &s;
    }
    return nullptr;
  };
  std::vector<ComponentStatus> out;
  for (const Key& k : order) {
    ComponentStatus c;
    c.name = k.second;
    c.task = k.first.empty() ? k.second : k.first;
    c.outcome = kNotInstalled;
    // Live runs first: a later dry run planned, it changed nothing.
    for (bool dry : {false, true}) {
      for (const RecordEntry& r : records) {
        if (r.run.dryRun != dry) continue;
        const manager::Step* s = stepOf(r, k);
        if (!s || s->outcome == manager::Outcome::NotRun || s->outcome == manager::Outcome::Running) continue;
        c.outcome = std::string(manager::OutcomeText(s->outcome));
        c.run = r.id;
        c.dryRun = dry;
        c.at = s->start ? manager::IsoUtc(*s->start) : std::string();
        c.applied = s->applied;
        // A resumed run skipped it: the run that installed it holds what it applied.
        if (s->message.rfind(kResumedPrefix, 0) == 0) {
          c.run = s->message.substr(kResumedPrefix.size());
          for (const RecordEntry& earlier : records) {
            if (earlier.id != c.run) continue;
            if (const manager::Step* e = stepOf(earlier, k)) {
              c.applied = e->applied;
              if (e->start) c.at = manager::IsoUtc(*e->start);
            }
          }
        }
        break;
      }
      if (!c.run.empty()) break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

ClusterReader BoundedReader(int seconds) {
  return [seconds](const std::string& cmd) {
    auto [ctx, cancel] = ostool::WithTimeout(ostool::Context::Background(), std::chrono::seconds(seconds));
    ostool::StringResult r = ostool::BashString(ctx, cmd);
    if (r.code != 0 && ctx.Done()) {
      // Ended by the deadline: whatever it printed so far is no answer.
      r.errOut = Sprintf("no answer within %d s", seconds);
      r.err = Error(r.errOut);
    }
    cancel();
    return r;
  };
}

bool StatusReport::ok() const {
  if (!clusterError.empty()) return false;
  for (const ComponentStatus& c : components) {
    if (!c.live()) continue;
    if (c.outcome != "installed" || !c.Ready()) return false;
  }
  return true;
}

int StatusReport::ExitStatus() const {
  if (!clusterError.empty()) return 2;
  return ok() ? 0 : 1;
}

void AskCluster(StatusReport& report, const ClusterReader& read) {
  std::set<std::string> namespaces;
  for (const ComponentStatus& c : report.components) {
    if (!c.live()) continue;
    for (const manager::Applied& a : c.applied) {
      for (const manager::AppliedObject& o : a.objects) {
        if (isWorkload(o.kind)) namespaces.insert(o.ns);
      }
    }
  }
  std::map<std::string, json> items;
  for (const std::string& ns : namespaces) {
    // An object whose manifest names no namespace went where kubectl's context puts it.
    const std::string where = ns.empty() ? std::string() : " -n " + ShellQuote(ns);
    const ostool::StringResult r =
        read(Sprintf("%s get deployments,statefulsets,daemonsets,pods%s -o json", common::KubeCmd(), where));
    if (r.code != 0 || r.err) {
      report.clusterError = kubectlMessage(r);
      return;
    }
    json list = json::parse(r.out, nullptr, false);
    if (list.is_discarded() || !list.is_object() || !at(list, "items").is_array()) {
      report.clusterError = "kubectl answered with no list of objects";
      return;
    }
    items[ns] = at(list, "items");
  }
  for (ComponentStatus& c : report.components) {
    if (!c.live()) continue;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const manager::Applied& a : c.applied) {
      if (a.type == manager::Applied::Type::Helm) {
        ObjectStatus s{"HelmRelease", a.ns, a.release, 0, 1, {}};
        const ostool::StringResult r = read(Sprintf("/usr/local/bin/helm status %s --namespace %s -o json",
                                                    ShellQuote(a.release), ShellQuote(a.ns)));
        if (r.code != 0 || r.err) {
          s.reason = kubectlMessage(r);
        } else {
          const std::string state = str(at(json::parse(r.out, nullptr, false), "info"), "status");
          if (state == "deployed") {
            s.ready = 1;
          } else {
            s.reason = state.empty() ? "unknown release state" : state;
          }
        }
        c.objects.push_back(s);
        continue;
      }
      for (const manager::AppliedObject& o : a.objects) {
        if (!isWorkload(o.kind) || !seen.insert({o.kind, o.ns, o.name}).second) continue;
        workloadStatus(o, items[o.ns], c.objects);
      }
    }
  }
}

StatusReport Status(const taskrunner::Config& cfg, const std::string& dir, const ClusterReader& read) {
  std::vector<std::string> skipped;
  std::vector<RecordEntry> records = LoadRecords(dir, skipped);
  for (const std::string& s : skipped) output::Warnln(s);
  std::vector<std::pair<std::string, std::string>> known = {{"k8s", "k8s"}, {"tavira", "tavira"}};
  for (const std::string& c : installer::taviraComponents(cfg)) known.emplace_back("tavira", c);
  StatusReport report;
  report.components = ComponentsFromRecords(records, known);
  AskCluster(report, read);
  return report;
}

std::string StatusJson(const StatusReport& report) {
  using ojson = nlohmann::ordered_json;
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
  return doc.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

std::vector<std::string> StatusText(const StatusReport& report) {
  struct Row {
    std::string cells[6];
    std::vector<std::string> details;
  };
  std::vector<Row> rows;
  rows.push_back({{"COMPONENT", "TASK", "OUTCOME", "READY", "RUN", "AT"}, {}});
  int ready = 0, notReady = 0, notInstalled = 0;
  std::map<std::string, int> others;
  for (const ComponentStatus& c : report.components) {
    Row row;
    std::string readyCell = "-";
    if (c.live() && report.clusterError.empty()) {
      int workloads = 0, up = 0;
      for (const ObjectStatus& o : c.objects) {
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
      ++others[c.outcome];
    } else if (c.outcome == "installed" && report.clusterError.empty()) {
      ++(c.Ready() ? ready : notReady);
    } else {
      ++others[c.outcome];
    }
  }
  std::size_t width[6] = {};
  for (const Row& r : rows) {
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], r.cells[i].size());
  }
  std::vector<std::string> lines;
  for (const Row& r : rows) {
    std::string line;
    for (int i = 0; i < 6; ++i) {
      line += i < 5 ? fmt::format("{:<{}}  ", r.cells[i], width[i]) : r.cells[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(EscapeControl(line));
    for (const std::string& d : r.details) lines.push_back(EscapeControl(d));
  }
  std::string total = Sprintf("%d components", static_cast<int>(report.components.size()));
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
    part(others["installed"], "installed, readiness unknown");
    others.erase("installed");
  }
  for (const auto& [what, n] : others) part(n, what);
  part(notInstalled, kNotInstalled);
  lines.push_back(total);
  return lines;
}

int RunStatus(const std::string& output, const taskrunner::Config& cfg) {
  if (output != "text" && output != "json") {
    output::Errorln(Sprintf("unknown output format \"%s\": use text or json", output));
    return 1;
  }
  // With JSON, standard output carries the document alone.
  output::StdoutToStderr aside(output == "json");
  StatusReport report = Status(cfg, manager::RecordDir(), BoundedReader(10));
  aside.Restore();
  if (output == "json") {
    (void)filetool::WriteAll(STDOUT_FILENO, StatusJson(report), "stdout");
  } else {
    std::string text;
    for (const std::string& line : StatusText(report)) text += line + "\n";
    (void)filetool::WriteAll(STDOUT_FILENO, text, "stdout");
  }
  if (!report.clusterError.empty()) output::Errorln("status: the cluster cannot be asked: ", report.clusterError);
  return report.ExitStatus();
}

}  // namespace orvex::cmd
