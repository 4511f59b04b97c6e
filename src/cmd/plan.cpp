/*
 * Works out what an install would do and prints it as text or JSON instead of carrying it out.
 * RunPlan settles the task names, registers secrets for masking, checks that the cluster answers
 * where a task needs it, then drives the install manager with a PlanRunner in place of the runner
 * that would apply things. The steps gathered there feed PlanText or PlanJson, and both take their
 * totals from CountPlan. The exit status is 0 for no changes, 2 for changes and normally 1 when no
 * plan could be made.
 */
#include "cmd/plan.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "cmd/secret_forms.h"
#include "cmd/status_cluster.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/run_recorder.h"
#include "core/taskrunner.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/strings.h"
#include "installers/business_node.h"
#include "installers/cluster/k8s_installer.h"

namespace orvex::cmd {
namespace {

using common::PlanStep;
using nlohmann::json;

// Bounds only the readiness question below; commands run while planning bring their own bound from
// the PlanRunner.
constexpr int kClusterQuestionSeconds = 10;

// A task that failed ends the plan through the manager's way out.
struct PlanStopped {
  // Carried from the run's exit callback to the catch in RunPlan, so a failing task unwinds the
  // stack instead of ending the process.
  int status;
};

// A step without a namespace shows its bare name; otherwise "db" in "prod" reads "prod/db".
std::string objectName(const PlanStep& s) { return s.ns.empty() ? s.name : s.ns + "/" + s.name; }

std::string stepLine(const PlanStep& s) {
  switch (s.kind) {
    case PlanStep::Kind::Object:
      if (s.action == "create") return fmt::format("+ create {} {}", s.objectKind, objectName(s));
      if (s.action == "change") {
        return fmt::format("~ change {} {} ({} line{})", s.objectKind, objectName(s), s.lines, s.lines == 1 ? "" : "s");
      }
      // Any action other than create or change lands here, matching how CountPlan tallies objects.
      return fmt::format("= unchanged {} {}", s.objectKind, objectName(s));
    case PlanStep::Kind::Release:
      if (s.action == "reinstall") return fmt::format("! REINSTALL (deletes its data) Release {}", objectName(s));
      return fmt::format("+ install Release {}", objectName(s));
    case PlanStep::Kind::Sql:
      return fmt::format("load {} (runs again: scripts are not compared)", s.name);
    case PlanStep::Kind::Command:
      return fmt::format("run {} (not compared)", s.name);
    case PlanStep::Kind::Note:
      break;
  }
  // A note's name is its whole line, shown without a marker.
  return s.name;
}

const char* kindName(PlanStep::Kind kind) {
  switch (kind) {
    case PlanStep::Kind::Object: return "object";
    case PlanStep::Kind::Release: return "release";
    case PlanStep::Kind::Sql: return "sql";
    case PlanStep::Kind::Command: return "command";
    case PlanStep::Kind::Note: return "note";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// The cluster's hosts as the cluster script's inventory lists them, each once.
std::size_t clusterHosts(const taskrunner::Config& cfg) {
  // The set merges both lists: masters a,b and nodes b,c give 3 hosts, not 4.
  std::set<std::string> hosts;
  for (const char* key : {keyname::kBusinessMasters, keyname::kBusinessNodes}) {
    auto [list, err] = installer::ParseHostList(taskrunner::TaskKeyValue(cfg, installer::k8sKeys(), key));
    for (const installer::BusinessNode& n : list) hosts.insert(n.Host);
  }
  return hosts.size();
}

// Whether the package's kubectl reaches the cluster; else kubectl's first line.
std::optional<std::string> clusterRefusal(const taskrunner::Config& cfg) {
  const std::string readyz = common::PackageKubectl(cfg.Get(keyname::kKubeconfig)) + " get --raw /readyz";
  const ostool::StringResult r = BoundedReader(kClusterQuestionSeconds)(readyz);
  // Both must hold: an exit code of 0 with an error set still counts as a refusal.
  if (r.code == 0 && !r.err) return std::nullopt;
  return common::FirstWords(r);
}

// The tasks to plan, or the error that says why there are none.
std::pair<std::vector<std::string>, Error> planTasks(const PlanOptions& opts, const taskrunner::Config& cfg) {
  // Tasks named on the command line replace the configured list entirely; the two are not merged.
  std::vector<std::string> names = opts.tasks;
  if (names.empty()) {
    auto [read, err] = manager::InstallTasks(cfg.Get(keyname::kMod));
    if (err) return {{}, err};
    names = std::move(read);
  }
  // All names are checked before anything is planned, and the first unknown one ends the check,
  // with a hint if a similar task exists.
  for (const std::string& name : names) {
    if (taskrunner::IsRegistered(name)) continue;
    Error err = Errorf("unknown task \"%s\"", name);
    if (std::string near = taskrunner::SuggestTask(name); !near.empty()) err.Hint(fmt::format("did you mean \"{}\"?", near));
    return {{}, err};
  }
  if (Error err = manager::DuplicateTaskError(names)) return {{}, err};
  return {names, {}};
}

}  // namespace

PlanCounts CountPlan(const std::vector<common::TaskPlan>& tasks) {
  PlanCounts c;
  for (const common::TaskPlan& t : tasks) {
    for (const PlanStep& s : t.steps) {
      // Command and note steps fall through uncounted, so they show in the plan but not in its
      // totals.
      if (s.kind == PlanStep::Kind::Object) {
        (s.action == "create" ? c.create : s.action == "change" ? c.change : c.unchanged)++;
      } else if (s.kind == PlanStep::Kind::Release) {
        (s.action == "reinstall" ? c.reinstall : c.install)++;
      } else if (s.kind == PlanStep::Kind::Sql) {
        ++c.sql;
      }
    }
  }
  return c;
}

std::string PlanSummary(const PlanCounts& c) {
  std::string line = fmt::format("plan: {} to create, {} to change, {} unchanged", c.create, c.change, c.unchanged);
  if (c.install > 0) line += fmt::format(", {} release{} to install", c.install, c.install == 1 ? "" : "s");
  // Reinstalls are stated even at zero, unlike installs, since they delete data. With 2 created, 1
  // changed, 5 unchanged and 1 load the line reads "plan: 2 to create, 1 to change, 5 unchanged, 0
  // reinstalls (delete data), 1 SQL load".
  line += c.reinstall == 1 ? ", 1 reinstall (deletes data)" : fmt::format(", {} reinstalls (delete data)", c.reinstall);
  line += fmt::format(", {} SQL load{}", c.sql, c.sql == 1 ? "" : "s");
  return line;
}

std::string PlanText(const common::PlanRunner& plan, bool diff) {
  std::string text;
  for (const common::TaskPlan& t : plan.Tasks()) {
    text += t.task + "\n";
    if (t.steps.empty()) text += "  nothing to apply\n";
    for (const PlanStep& s : t.steps) {
      // Escaped because names may hold control characters that would otherwise act on the
      // terminal; the newline is added afterwards so it survives.
      text += "  " + ostool::EscapeControl(stepLine(s)) + "\n";
      if (!diff || s.diff.empty()) continue;
      std::size_t start = 0;
      while (start < s.diff.size()) {
        const std::size_t nl = s.diff.find('\n', start);
        const std::size_t end = nl == std::string::npos ? s.diff.size() : nl;
        text += "    " + ostool::EscapeControl(s.diff.substr(start, end - start)) + "\n";
        // Steps past the newline, so "a\nb\n" gives two lines and no empty third, while blank
        // lines inside the diff are kept.
        start = end + 1;
      }
    }
  }
  // Host steps belong to no task and stay out of the summary's counts.
  if (!plan.HostSteps().empty()) {
    text += "this host (not changed by the plan)\n";
    for (const std::string& h : plan.HostSteps()) text += "  " + ostool::EscapeControl(h) + "\n";
  }
  return text + PlanSummary(CountPlan(plan.Tasks())) + "\n";
}

std::string PlanJson(const common::PlanRunner& plan, bool diff) {
  json tasks = json::array();
  for (const common::TaskPlan& t : plan.Tasks()) {
    json steps = json::array();
    for (const PlanStep& s : t.steps) {
      // "line" is the same wording the text plan shows, unescaped here because the JSON dump
      // escapes control characters itself.
      json step = {{"kind", kindName(s.kind)}, {"action", s.action}, {"name", s.name}, {"line", stepLine(s)}};
      if (s.kind == PlanStep::Kind::Object || s.kind == PlanStep::Kind::Release) {
        step["object_kind"] = s.objectKind;
        step["namespace"] = s.ns;
      }
      if (s.action == "change") step["lines"] = s.lines;
      if (diff && !s.diff.empty()) step["diff"] = s.diff;
      steps.push_back(std::move(step));
    }
    tasks.push_back({{"task", t.task}, {"steps", std::move(steps)}});
  }
  const PlanCounts c = CountPlan(plan.Tasks());
  json doc = {{"tasks", std::move(tasks)},
              {"host", plan.HostSteps()},
              {"summary",
               {{"create", c.create},
                {"change", c.change},
                {"unchanged", c.unchanged},
                {"install", c.install},
                {"reinstall", c.reinstall},
                {"sql_loads", c.sql}}},
              {"changes", c.Changes()}};
  // Bytes that are not valid UTF-8, as a diff may hold, become replacement characters; the default
  // handler would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int RunPlan(const PlanOptions& opts, taskrunner::Config& cfg) {
  auto [names, err] = planTasks(opts, cfg);
  if (err) {
    output::Errorln("plan: ", err);
    output::ErrorHints(err);
    return 1;
  }
  // Every form of every configured secret is masked in what the plan shows.
  for (const std::string& secret : SecretForms(ConfigSecretValues(cfg))) ostool::MaskSecret(secret);

  // k8s and etcd are only described below, so a plan of just these works before any cluster
  // exists. "k8s,tavira" does ask, because tavira's objects have to be compared.
  const bool asksCluster = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n != "k8s" && n != "etcd"; });
  if (asksCluster) {
    if (std::optional<std::string> refusal = clusterRefusal(cfg)) {
      output::Errorln("plan: the cluster cannot be asked: ", *refusal);
      if (std::find(names.begin(), names.end(), "k8s") != names.end()) {
        output::Errorln("  k8s runs first: plan the other tasks once the cluster answers");
      }
      return 1;
    }
  }

  // Each command gets a fresh reader with the bound the runner passes, in whole seconds.
  common::PlanRunner plan(
      [](const std::string& cmd, std::chrono::seconds bound) { return BoundedReader(static_cast<int>(bound.count()))(cmd); },
      common::PackageKubectl(cfg.Get(keyname::kKubeconfig)));
  // The plan's steps are kept by a recorder of its own, which writes no record.
  manager::RunRecorder steps;
  types::ImageCache images;
  // The callback must not return normally to a failed task, hence the throw.
  taskrunner::Run run{cfg, ostool::Context::Background(), plan, opts.kubectl, steps, images,
                      [](int status) { throw PlanStopped{status}; }};
  manager::InstallManager im(run);
  {
    // Holds until the block closes, before the document is written.
    const output::QuietLines quiet;
    try {
      for (const std::string& name : names) {
        // These two never reach RunTask; a fixed description stands in for their steps.
        if (name == "k8s") {
          const std::size_t hosts = clusterHosts(cfg);
          plan.Describe("k8s", fmt::format("runs the cluster script on {} host{} (the script decides what changes)",
                                           hosts, hosts == 1 ? "" : "s"));
        } else if (name == "etcd") {
          plan.Describe("etcd", "starts this host's etcd member in docker (not compared)");
        } else {
          im.RunTask(name);
        }
      }
    } catch (const PlanStopped& stopped) {
      output::Errorln("plan: the plan could not be made");
      // A stop with status 0 becomes 1, or a plan that was not made would read as "no changes".
      return stopped.status == 0 ? 1 : stopped.status;
    }
  }
  // Built only after all tasks are planned, so a stopped plan leaves no partial document on
  // standard output.
  const std::string doc = opts.output == "json" ? PlanJson(plan, opts.diff) : PlanText(plan, opts.diff);
  (void)filetool::WriteAll(STDOUT_FILENO, doc, "stdout");
  // Lets a script tell pending changes from none without reading the output; it is the same value
  // as "changes" in the JSON.
  return CountPlan(plan.Tasks()).Changes() ? 2 : 0;
}

}  // namespace orvex::cmd
