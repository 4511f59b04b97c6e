#include "cmd/status_cluster.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "deploy/appliers.h"
#include "host/context.h"
#include "host/error.h"
#include "host/quoting.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

using nlohmann::json;
using ostool::ShellQuote;

bool isWorkload(const std::string& kind) {
  return kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" || kind == "Pod";
}

// kubectl's own words when it failed: its error output, else how the command ended.
std::string kubectlMessage(const ostool::StringResult& r) {
  // Standard output is used only when the error output is empty, so a caller that replaces errOut
  // decides the message.
  std::string text = r.errOut.empty() ? r.out : r.errOut;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = r.err ? r.err.message() : Sprintf("exit status %d", r.code);
  return ostool::EscapeControl(text);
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

// A missing key yields a shared null, so lookups can be nested without checks between them.
// Otherwise the reference points into `j`: when `j` is a temporary, the result must be used up
// within the same expression.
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
  // A pod without an owner counts as its own workload. Where there are several owners, the first
  // decides.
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
      // The first reason found is kept, but the loop goes on so that both container counts are
      // complete.
      if (!reason.empty()) continue;
      reason = str(at(at(c, "state"), "waiting"), "reason");
      if (reason.empty()) reason = str(at(at(c, "state"), "terminated"), "reason");
    }
  }
  const std::string phase = str(status, "phase");
  // A finished pod has no ready containers and its Ready condition is false, so it must be
  // accepted before the conditions are read.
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
  // From the most telling to the least: container, pod status, Ready condition, phase. A pod with
  // no container states and no other reason shows its phase, such as "Pending".
  if (reason.empty()) reason = str(status, "reason");
  if (reason.empty()) reason = conditionReason;
  if (reason.empty()) reason = phase.empty() ? "not ready" : phase;
  return {false, reason};
}

// One object's readiness from the items kubectl listed in its namespace.
void workloadStatus(const manager::AppliedObject& o, const json& items, std::vector<ObjectStatus>& out) {
  // Starts at 0 of 1, which is what an object that is not found shows.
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
    // An absent count of desired replicas means 1, the Kubernetes default, while an absent ready
    // count means 0 because the API leaves out zero.
    s.desired = num(spec, "replicas", 1);
    s.ready = num(status, "readyReplicas", 0);
  } else if (o.kind == "DaemonSet") {
    // With no node to run on, desired is 0 and the DaemonSet counts as ready, since 0 is not below
    // 0.
    s.desired = num(status, "desiredNumberScheduled", 0);
    s.ready = num(status, "numberReady", 0);
  }
  std::vector<ObjectStatus> pods;
  for (const json& item : items) {
    if (str(item, "kind") != "Pod") continue;
    // A bare pod is matched by address to the item found above. Other kinds are matched by owner
    // kind and name alone, which is enough because `items` comes from a single namespace.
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
  // With 2 of 3 ready and the third pod in CrashLoopBackOff, the workload shows 2/3 and that
  // reason. When enough replicas are ready its own reason stays empty, yet a failing extra pod is
  // still listed below it and keeps the component from being ready.
  if (o.kind != "Pod" && s.ready < s.desired) s.reason = pods.empty() ? "not ready" : pods.front().reason;
  out.push_back(s);
  out.insert(out.end(), pods.begin(), pods.end());
}

}  // namespace

std::vector<PodNotReady> NotReadyPods(std::string_view podList) {
  std::vector<PodNotReady> out;
  // Parsing without exceptions gives a discarded value for bad text, and the check below turns
  // that into an empty result. An empty result therefore does not prove that the pods are ready.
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

ClusterReader BoundedReader(int seconds) {
  return [seconds](const std::string& cmd) {
    auto [ctx, cancel] = ostool::WithTimeout(ostool::Context::Background(), std::chrono::seconds(seconds));
    ostool::StringResult r = ostool::BashString(ctx, cmd);
    // Both conditions are needed: a command that succeeded just as the time ran out keeps its
    // answer.
    if (r.code != 0 && ctx.Done()) {
      // Ended by the deadline: whatever it printed so far is no answer.
      r.errOut = Sprintf("no answer within %d s", seconds);
      r.err = Error(r.errOut);
    }
    cancel();
    return r;
  };
}

void AskCluster(StatusReport& report, const ClusterReader& read, const std::string& kubectl) {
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
        read(Sprintf("%s get deployments,statefulsets,daemonsets,pods%s -o json", kubectl, where));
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

}  // namespace orvex::cmd
