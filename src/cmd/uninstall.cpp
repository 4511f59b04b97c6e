/*
 * Takes components off the cluster in stages: names become components, each component becomes a
 * Removal, the plan is shown, consent is taken, and only then does the cluster change. What to
 * delete comes from the run records or, where none names a component, from running its task
 * against a runner that collects steps. The cluster changes go through one CommandRunner, so a dry
 * run follows the same path as a live one. The order of stages matters: volumes are set to Retain,
 * then backups are made, then components are deleted in reverse install order, and a purge sweeps
 * the namespaces last. A failed change returns at once, so later stages can rely on the earlier
 * ones.
 */
#include "cmd/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cmd/registry_question.h"
#include "cmd/secret_forms.h"
#include "cmd/status_cluster.h"
#include "cmd/status_records.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/run_recorder.h"
#include "core/run_store.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/command_runners.h"
#include "deploy/manifest_objects.h"
#include "deploy/plan_runner.h"
#include "deploy/templating.h"
#include "host/exit.h"
#include "host/file_hash.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/status_line.h"
#include "host/strings.h"
#include "installers/platform/tavira_installer.h"

namespace orvex::cmd {
namespace {

using manager::AppliedObject;
using ostool::ShellQuote;
using taskrunner::Echo;

// Bounds the reads only (claim lists, release status); the changes run under the background
// context without this limit.
constexpr int kReadSeconds = 20;

// Keeps what a task would apply and runs nothing: the objects of a component that
// no record names, rendered as install would render them now.
class CollectRunner : public taskrunner::CommandRunner {
 public:
  // Kept in the order the task hands its steps over, because RemovalOf reverses it to get the
  // delete order.
  std::vector<manager::Applied> applied;

  Error Apply(const ostool::Context&, const taskrunner::ApplyStep& step) override {
    for (const std::string& file : step.rendered) {
      manager::Applied a;
      a.type = manager::Applied::Type::Manifest;
      a.file = file;
      a.objects = common::ManifestFileObjects(file);
      applied.push_back(std::move(a));
    }
    return {};
  }
  // SQL leaves no object to delete, so nothing is kept; the empty Error lets the task go on to its
  // next step.
  Error LoadSql(const ostool::Context&, const taskrunner::SqlStep&) override { return {}; }
  // Release and namespace are all that helm needs to uninstall, so the chart and its values are
  // not kept.
  Error Chart(const ostool::Context&, const taskrunner::ChartStep& step) override {
    manager::Applied a;
    a.type = manager::Applied::Type::Helm;
    a.release = step.release;
    a.ns = step.ns;
    applied.push_back(std::move(a));
    return {};
  }
  Error ChangeCluster(const ostool::Context&, const ostool::Command&, Echo) override { return {}; }
  // Code 0 matters here: a task that tests the outcome would otherwise stop before handing over
  // its remaining steps.
  ostool::ExecResult RunChange(const ostool::Context&, const ostool::Command&, Echo) override { return {0, {}}; }
  int ChangeHost(const ostool::Context&, const taskrunner::HostStep&) override { return 0; }
  std::string HostDir(const std::string& dir) const override { return dir; }
  // Reports success without calling the question, so the rendering does not depend on what the
  // cluster would answer.
  Error Ask(const ostool::Context&, const std::function<Error(const ostool::Context&)>&) override { return {}; }
  bool AwaitReady(const ostool::Context&, const std::function<bool(const ostool::Context&)>&) override {
    return true;
  }
  manager::Outcome Done() const override { return manager::Outcome::Planned; }
};

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? sep : "") + items[i];
  return text;
}

// Gives "Service prod/web" for a namespaced object and "Namespace prod" for one without a
// namespace.
std::string objectName(const AppliedObject& o) {
  return fmt::format("{} {}{}", o.kind, o.ns.empty() ? "" : o.ns + "/", o.name);
}

// What the newest live run that applied anything for the component applied, and
// the task it ran under there (a component named alone may have come with tavira).
std::optional<std::pair<std::vector<manager::Applied>, std::string>> recordedApplied(
    const std::vector<RecordEntry>& records, const std::string& component) {
  // The first match wins, so this relies on the records arriving newest first.
  for (const RecordEntry& r : records) {
    if (r.run.dryRun) continue;
    for (const manager::Step& s : r.run.steps) {
      // A step that applied nothing is passed over, so an older run that did apply something is
      // still found.
      if (s.name == component && !s.applied.empty()) return std::make_pair(s.applied, s.parent);
    }
  }
  return std::nullopt;
}

// The components to remove, in install order: a task with components stands for them.
std::pair<std::vector<PlannedTask>, Error> componentsOf(const std::vector<std::string>& names,
                                                        const taskrunner::Config& cfg) {
  for (const std::string& name : names) {
    // Tested before the registry, so these two names get this answer whether or not they are
    // registered.
    if (name == "k8s" || name == "etcd") {
      return {{}, Errorf("%s is not uninstalled by this program: the cluster is removed with its own tooling", name)};
    }
    if (taskrunner::IsRegistered(name)) continue;
    Error err = Errorf("unknown task \"%s\"", name);
    if (std::string near = taskrunner::SuggestTask(name); !near.empty()) err.Hint(fmt::format("did you mean \"{}\"?", near));
    return {{}, err};
  }
  if (Error err = manager::DuplicateTaskError(names)) return {{}, err};
  std::vector<PlannedTask> out;
  for (const PlannedTask& t : TasksThatRun(joined(names, ","), true, cfg)) {
    // A task that has components is dropped here; only tasks without components of their own are
    // removed one by one.
    if (taskrunner::NewTask(t.name)->Components(cfg).empty()) out.push_back(t);
  }
  // Named one by one, components still go in the order tavira installs them.
  const std::vector<std::string> order = installer::taviraComponents(cfg);
  // A name missing from the order ranks past its end (3 in a list of three), so it sorts last and,
  // as the list is later walked backwards, is removed first. The stable sort keeps such names in
  // their given order.
  const auto rank = [&](const PlannedTask& t) { return std::find(order.begin(), order.end(), t.name) - order.begin(); };
  std::stable_sort(out.begin(), out.end(), [&](const PlannedTask& a, const PlannedTask& b) { return rank(a) < rank(b); });
  return {out, {}};
}

// One terminal line typed by the operator, after `prompt`.
std::string ask(const std::string& prompt) {
  (void)ostool::status::Write(STDERR_FILENO, prompt, "stderr");
  return ReadAnswerLine();
}

}  // namespace

std::vector<Claim> ClaimsOf(const std::string& pvcList, const std::string& ns) {
  std::vector<Claim> claims;
  // Parsing runs with exceptions off: text that is not JSON yields a value that is no object, and
  // the result is an empty list.
  const nlohmann::json doc = nlohmann::json::parse(pvcList, nullptr, false);
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) return claims;
  for (const nlohmann::json& item : doc["items"]) {
    if (!item.is_object()) continue;
    Claim c;
    c.ns = ns;
    const nlohmann::json meta = item.value("metadata", nlohmann::json::object());
    c.name = meta.is_object() ? meta.value("name", std::string()) : std::string();
    const nlohmann::json spec = item.value("spec", nlohmann::json::object());
    const nlohmann::json status = item.value("status", nlohmann::json::object());
    // A claim can name a volume in its spec while still pending, so volumeName counts only once
    // the phase is Bound.
    const bool bound = status.is_object() && status.value("phase", std::string()) == "Bound";
    if (bound && spec.is_object()) c.volume = spec.value("volumeName", std::string());
    if (!c.name.empty()) claims.push_back(std::move(c));
  }
  return claims;
}

// Walks the steps backwards and the objects within each step backwards too. If a first file
// applied Namespace n and Service s, and a second Deployment d, the objects are d, s and kept
// holds n; with purge the objects are d, s, n.
Removal RemovalOf(const std::string& component, const std::string& parent,
                  const std::vector<manager::Applied>& applied, bool purge) {
  Removal r{component, parent, {}, {}, {}};
  for (auto a = applied.rbegin(); a != applied.rend(); ++a) {
    if (a->type == manager::Applied::Type::Helm) {
      r.releases.emplace_back(a->release, a->ns);
      continue;
    }
    for (auto o = a->objects.rbegin(); o != a->objects.rend(); ++o) {
      // A volume outlives its claim on purpose; namespaces and claims hold the data.
      const bool data = o->kind == "PersistentVolume" ||
                        (!purge && (o->kind == "Namespace" || o->kind == "PersistentVolumeClaim"));
      std::vector<AppliedObject>& into = data ? r.kept : r.objects;
      // An object applied more than once is listed once, at the place of its last apply, since the
      // walk meets that one first.
      if (std::find(into.begin(), into.end(), *o) == into.end()) into.push_back(*o);
    }
  }
  return r;
}

int RunUninstall(const UninstallOptions& opts, taskrunner::Config& cfg, const std::vector<std::string>& argv) {
  std::vector<std::string> names = opts.tasks;
  if (names.empty() && cfg.Get(keyname::kMod).empty()) names = {"tavira"};
  if (names.empty()) {
    auto [mod, err] = manager::ReadTaskList(cfg.Get(keyname::kMod));
    if (err) {
      output::Errorln("uninstall: ", err);
      return 1;
    }
    names = std::move(mod);
  }
  auto [components, err] = componentsOf(names, cfg);
  if (err) {
    output::Errorln(err);
    output::ErrorHints(err);
    return 1;
  }
  // Every form of every configured secret is masked in what the uninstall shows.
  for (const std::string& secret : SecretForms(ConfigSecretValues(cfg))) ostool::MaskSecret(secret);
  // Comes before the rendering and DatabaseOf below, which both read cfg.
  if (!components.empty() && components.front().parent == "tavira") {
    if (Error derived = taskrunner::NewTask("tavira")->DeriveValues(cfg)) {
      output::Errorln(derived);
      return 1;
    }
  }

  // What each component's install applied: the records first, else its files rendered now.
  std::vector<std::string> skipped;
  const std::vector<RecordEntry> records = LoadRecords(manager::RecordDir(), skipped);
  std::vector<Removal> removals;
  {
    // Lasts for this block only, so the plan further down prints as usual.
    const output::QuietLines quiet;
    types::ImageCache images;  // one reading for every component's rendering
    // Install order a, b, c gives removals c, b, a, and every later loop over removals keeps that
    // order.
    for (auto t = components.rbegin(); t != components.rend(); ++t) {
      if (auto recorded = recordedApplied(records, t->name)) {
        removals.push_back(RemovalOf(t->name, recorded->second, recorded->first, opts.purgeData));
        continue;
      }
      CollectRunner collect;
      manager::RunRecorder unrecorded;  // a rendering, not a run
      taskrunner::Run render{cfg, ostool::Context::Background(), collect, opts.kubectl, unrecorded, images};
      // One component that cannot be rendered ends the whole uninstall while nothing has changed
      // yet, because its objects would be unknown.
      if (Error renderErr = taskrunner::NewTask(t->name)->RunTask(render)) {
        output::Errorln(Sprintf("uninstall: %s: its files cannot be rendered: %s", t->name, renderErr));
        return 1;
      }
      removals.push_back(RemovalOf(t->name, t->parent, collect.applied, opts.purgeData));
    }
  }
  if (removals.empty()) {
    output::Infoln("uninstall: no component of ", joined(names, ", "), " would be removed (each one's check skips it)");
    return 0;
  }
  std::vector<std::string> namespaces;
  // Keeps each namespace once, in the order first met; objects without a namespace add nothing.
  const auto addNs = [&](const std::string& ns) {
    if (!ns.empty() && std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) namespaces.push_back(ns);
  };
  for (const Removal& r : removals) {
    // A Namespace object has no namespace of its own, so its name is what counts.
    for (const AppliedObject& o : r.objects) addNs(o.kind == "Namespace" ? o.name : o.ns);
    for (const AppliedObject& o : r.kept) addNs(o.kind == "Namespace" ? o.name : o.ns);
    for (const auto& [release, ns] : r.releases) addNs(ns);
  }

  // The claims of those namespaces, and the volumes bound to them, before anything.
  const std::string& kubectl = opts.kubectl;
  std::vector<Claim> claims;
  for (const std::string& ns : namespaces) {
    const ostool::StringResult r = BoundedReader(kReadSeconds)(fmt::format("{}get pvc -n {} -o json", kubectl, ShellQuote(ns)));
    // Without the list of claims their volumes could not be set to Retain, so a failed read stops
    // here, in a dry run as well.
    if (r.code != 0 || r.err) {
      output::Errorln("uninstall: the cluster cannot be asked: ", common::FirstWords(r));
      return 1;
    }
    for (Claim& c : ClaimsOf(r.out, ns)) claims.push_back(std::move(c));
  }
  const std::size_t volumes =
      static_cast<std::size_t>(std::count_if(claims.begin(), claims.end(), [](const Claim& c) { return !c.volume.empty(); }));

  // Either component leads to the same dump, taken from the pod db-mysql-0.
  bool mysql = false;
  std::vector<std::string> componentNames;
  for (const Removal& r : removals) {
    componentNames.push_back(r.component);
    mysql = mysql || r.component == "mysql" || r.component == "mysql-cluster";
  }
  const common::Database db = common::DatabaseOf(cfg);
  const std::string& dbNamespace = db.ns;

  // The plan, before any question.
  output::Infof("uninstall %s from %s:\n", joined(componentNames, ", "), joined(namespaces, ", "));
  for (const Removal& r : removals) {
    output::Infoln(r.component);
    for (const AppliedObject& o : r.objects) output::Infoln("  delete ", objectName(o));
    for (const auto& [release, ns] : r.releases) output::Infoln(Sprintf("  helm uninstall %s (%s)", release, ns));
    for (const AppliedObject& o : r.kept) output::Infoln("  keep ", objectName(o));
  }
  if (!claims.empty()) output::Infoln(opts.purgeData ? "data (deleted with --purge-data):" : "data (kept):");
  for (const Claim& c : claims) {
    // Volumes stay even in a purge: claim data on pv-1 shows as "(pv-1, Retain)" when kept and
    // "(pv-1 kept, Retain)" when deleted.
    const std::string volume = c.volume.empty() ? std::string() : " (" + c.volume + (opts.purgeData ? " kept, Retain)" : ", Retain)");
    output::Infoln(Sprintf("  %s PVC %s/%s%s", opts.purgeData ? "delete" : "keep", c.ns, c.name, volume));
  }
  // Lists what the backup stage below makes, so a change to one has to be made in the other.
  if (!opts.noBackup) {
    std::vector<std::string> made;
    if (mysql) made.push_back("the databases of db-mysql-0 (mysqldump), mysql.sql.gz");
    for (const Removal& r : removals) {
      for (const auto& [release, ns] : r.releases) made.push_back(Sprintf("the values of %s, %s-values.yaml", release, release));
    }
    if (!made.empty()) output::Infoln("backups first, under bin/logs/backups/<run id>:");
    for (const std::string& m : made) output::Infoln("  ", m);
  }
  output::Infoln(Sprintf("this host, left alone: tool links, firewall ports, sysctl files, DATA_PATH (%s)",
                         cfg.Get(keyname::kDataPath)));

  // Purging needs the namespaces named in so many words.
  std::optional<manager::Answer> answer;
  // This branch does not look at --yes: a purge is confirmed by naming the namespaces.
  if (opts.purgeData) {
    const std::string want = joined(namespaces, ",");
    if (!opts.confirmPurge.empty()) {
      // The same namespaces, in any order.
      std::vector<std::string> named = ostool::SplitComma(opts.confirmPurge);
      // A copy is sorted, so namespaces keeps its own order for the purge. For db and app,
      // "app,db" passes, while "app" or "app,db,x" is refused.
      std::vector<std::string> sorted = namespaces;
      std::sort(named.begin(), named.end());
      std::sort(sorted.begin(), sorted.end());
      if (named != sorted) {
        output::Errorln(Sprintf("--confirm-purge=%s does not name the namespaces whose data would go (%s); nothing was changed",
                                ostool::EscapeControl(opts.confirmPurge), want));
        return 1;
      }
      answer = manager::Answer{"purge the data of " + want, "yes", "--confirm-purge"};
    } else if (::isatty(STDIN_FILENO) == 1 && !opts.dryRun) {
      // Each namespace is typed separately, and the first mismatch returns before any change.
      for (const std::string& ns : namespaces) {
        if (ask(Sprintf("Type %s to delete its data: ", ns)) != ns) {
          output::Errorln(Sprintf("%s was not typed; nothing was changed", ns));
          return 1;
        }
      }
      answer = manager::Answer{"purge the data of " + want, "yes", "terminal"};
    } else {
      output::Errorln(Sprintf("--purge-data needs --confirm-purge=%s without a terminal; nothing was changed", want));
      return 1;
    }
  } else if (!opts.dryRun) {
    const std::string question = fmt::format("uninstall {} from {}", joined(componentNames, ", "), joined(namespaces, ", "));
    if (opts.yes) {
      answer = manager::Answer{question, "yes", "--yes"};
    } else if (::isatty(STDIN_FILENO) == 1) {
      // Only y or yes, in either case, goes on; an empty answer declines.
      const std::string said = ostool::AsciiLower(ask(Sprintf("Uninstall %s from %s? Data is kept (%d volumes). [y/N] ",
                                                              joined(componentNames, ", "), joined(namespaces, ", "),
                                                              static_cast<int>(volumes))));
      if (said != "y" && said != "yes") {
        output::Errorln("uninstall declined; nothing was changed");
        return 1;
      }
      answer = manager::Answer{question, "yes", "terminal"};
    } else {
      output::Errorln("uninstall needs a terminal to confirm it, or --yes; nothing was changed");
      return 1;
    }
  }

  // Starts after consent, so a refusal returns before there is a run; the answer is held until the
  // recorder can take it.
  manager::StartRun(argv, "uninstall " + joined(names, ","), opts.dryRun, false);
  manager::Recorder().CaptureConfig(cfg);
  manager::Recorder().SetTasks(names);
  if (answer) manager::Recorder().AddAnswer(*answer);
  // Stays null in a live run; NewCommandRunner is handed it in both cases.
  std::shared_ptr<common::DryRunScript> script;
  if (opts.dryRun) {
    script = std::make_shared<common::DryRunScript>(manager::Recorder().Argv());
    // The handler holds its own reference to the script, which therefore outlives this function,
    // and the closing line is also printed after an early return.
    ostool::AtExit([script](int) { output::Infoln(script->ClosingLine()); });
  }
  // Has to precede the component loop, which asks InstalledBefore what an earlier run finished.
  if (opts.resume) {
    if (Error resumeErr = manager::PrepareResume(cfg)) {
      output::Errorln(resumeErr);
      return 1;
    }
  }
  // The forms are worked out again from cfg as it stands now, after DeriveValues and PrepareResume
  // were given it.
  manager::StartTranscript(SecretForms(ConfigSecretValues(cfg)));
  std::unique_ptr<taskrunner::CommandRunner> run = common::NewCommandRunner(script);
  const ostool::Context ctx = ostool::Context::Background();
  // One text fills both strings of the Command; the mysqldump below is the case where the two
  // differ.
  const auto change = [&](const std::string& cmd) { return run->RunChange(ctx, {cmd, cmd}, Echo::Console); };

  // Every bound volume is kept before anything goes.
  for (const Claim& c : claims) {
    if (c.volume.empty()) continue;
    // Under the policy Delete, Kubernetes removes a volume along with its claim; Retain prevents
    // that, in a purge too. The doubled braces are fmt's escape for single ones in the JSON.
    const ostool::ExecResult r = change(fmt::format(
        "{}patch pv {} -p '{{\"spec\":{{\"persistentVolumeReclaimPolicy\":\"Retain\"}}}}'", kubectl, ShellQuote(c.volume)));
    if (r.code != 0) {
      output::Errorln(Sprintf("the volume %s of claim %s/%s cannot be set to Retain; nothing was deleted", c.volume, c.ns, c.name));
      return 1;
    }
  }

  // Backups, before the first delete.
  std::vector<std::string> backups;
  // Nothing to back up means no directory is made either.
  if (!opts.noBackup && (mysql || std::any_of(removals.begin(), removals.end(), [](const Removal& r) { return !r.releases.empty(); }))) {
    // The run's id in the path keeps the backups of different runs apart.
    const std::string dir = pathtool::Abs() + "/logs/backups/" + manager::Recorder().Id();
    const auto failed = [](const std::string& what) {
      Error e(Sprintf("backup of %s failed; nothing was deleted", what));
      e.Hint("--no-backup uninstalls without backups");
      output::Errorln(e);
      output::ErrorHints(e);
      return 1;
    };
    // The umask is set in the same shell as mkdir, so the new directory is open to its owner only.
    if (change(fmt::format("umask 077 && mkdir -p {}", ShellQuote(dir))).code != 0) return failed("the backup directory");
    if (mysql) {
      const std::string out = dir + "/mysql.sql.gz";
      const std::string& password = db.password;
      // The password travels in a file fed to the pod's stdin, so the command that runs there does
      // not carry it as an argument.
      auto [passwordFile, pwErr] = common::WriteSecretFile(keyname::kDbPassword, password);
      if (pwErr) return failed("mysql: " + pwErr.message());
      // The single transaction dumps transactional tables from one consistent snapshot; routines
      // and events are left out by mysqldump unless asked for.
      const std::string dump = "-hmysqlhost -uroot --all-databases --single-transaction --routines --events";
      // Without pipefail the status would be gzip's, and a failed dump would pass for a backup.
      // Inside the pod, read takes the first line as the password; it returns non-zero at end of
      // file, so the password file has to end in a newline or && stops the dump.
      const ostool::Command cmd{
          fmt::format("set -o pipefail; umask 077; {}exec -i db-mysql-0 -n{} -- sh -c {} <{} | gzip -c >{}", kubectl,
                      ShellQuote(dbNamespace),
                      ShellQuote("IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysqldump " + dump),
                      ShellQuote(passwordFile), ShellQuote(out)),
          fmt::format("{}exec db-mysql-0 -n{} -- mysqldump {} -p{} | gzip -c >{}", kubectl, ShellQuote(dbNamespace),
                      dump, ShellQuote(password), ShellQuote(out))};
      // The shell creates the output file before the dump starts, so a failure leaves a partial
      // one, which is removed.
      if (run->RunChange(ctx, cmd, Echo::Console).code != 0) {
        (void)::unlink(out.c_str());
        return failed("mysql");
      }
      backups.push_back(out);
    }
    for (const Removal& r : removals) {
      for (const auto& [release, ns] : r.releases) {
        const std::string out = dir + "/" + release + "-values.yaml";
        // The redirection likewise creates the file before helm runs, hence the same removal on
        // failure.
        if (change(fmt::format("umask 077 && /usr/local/bin/helm get values {} --namespace {} -o yaml >{}",
                               ShellQuote(release), ShellQuote(ns), ShellQuote(out)))
                .code != 0) {
          (void)::unlink(out.c_str());
          return failed("the values of " + release);
        }
        backups.push_back(out);
      }
    }
  }

  // Each component, the last installed first.
  for (const Removal& r : removals) {
    // A component that an earlier run finished is recorded as resumed and gets no step of its own.
    if (std::optional<std::string> id = manager::Recorder().InstalledBefore(r.component, r.parent)) {
      output::Infof("%s was uninstalled by the run of %s, skipping\n", r.component, *id);
      manager::Recorder().AddResumed(r.component, r.parent, *id);
      continue;
    }
    // Each way out of the code below must close this step: with Failed and a reason on a return,
    // or with the final outcome at the end.
    const std::size_t step = manager::Recorder().Add(r.component, r.parent);
    manager::Recorder().Open(step);
    manager::Recorder().MarkRun(step);
    output::Infof("%s is uninstalling...\n", r.component);
    for (const AppliedObject& o : r.objects) {
      // An object without a namespace gets no -n; with one, the command reads like "delete Service
      // web -n prod --ignore-not-found".
      const std::string where = o.ns.empty() ? std::string() : " -n " + ShellQuote(o.ns);
      // Ignoring missing objects lets an uninstall that stopped halfway be repeated.
      const ostool::ExecResult d =
          change(fmt::format("{}delete {} {}{} --ignore-not-found", kubectl, ShellQuote(o.kind), ShellQuote(o.name), where));
      if (d.code != 0) {
        const std::string why = Sprintf("delete %s returns code %d", objectName(o), d.code);
        manager::Recorder().Close(step, manager::Outcome::Failed, why);
        output::Errorf("%s exits with error %s\n", r.component, why);
        return 1;
      }
    }
    for (const auto& [release, ns] : r.releases) {
      // A release that is gone already is not an error.
      if (!common::ReleaseInstalled(BoundedReader(kReadSeconds)(common::HelmStatusCommand(release, ns)), release)) continue;
      // The status question above is a read and is asked in a dry run too; only the uninstall
      // itself goes through the runner.
      const ostool::ExecResult u =
          change(fmt::format("/usr/local/bin/helm uninstall {} --namespace {}", ShellQuote(release), ShellQuote(ns)));
      if (u.code != 0) {
        const std::string why = Sprintf("helm uninstall %s returns code %d", release, u.code);
        manager::Recorder().Close(step, manager::Outcome::Failed, why);
        output::Errorf("%s exits with error %s\n", r.component, why);
        return 1;
      }
    }
    // Claims are known by namespace, not by component, so two components sharing a namespace with
    // 3 claims are each recorded as "data kept: 3 claims".
    std::set<std::string> own;
    // No special case for Namespace here: objects holds that kind only in a purge, where the count
    // is 0 anyway.
    for (const AppliedObject& o : r.objects) own.insert(o.ns);
    for (const AppliedObject& o : r.kept) own.insert(o.kind == "Namespace" ? o.name : o.ns);
    for (const auto& [release, ns] : r.releases) own.insert(ns);
    const long kept = opts.purgeData ? 0 : std::count_if(claims.begin(), claims.end(), [&](const Claim& c) { return own.count(c.ns) > 0; });
    manager::Recorder().Close(step, opts.dryRun ? manager::Outcome::Planned : manager::Outcome::Uninstalled,
                              opts.purgeData ? std::string("data purged")
                                             : Sprintf("data kept: %d claim%s", static_cast<int>(kept), kept == 1 ? "" : "s"));
    output::Infof("%s is uninstalled\n", r.component);
  }

  // Runs after all components are gone because Kubernetes holds back the deletion of a claim while
  // a pod still uses it.
  if (opts.purgeData) {
    for (const std::string& ns : namespaces) {
      // --all takes every claim in the namespace, which matches the consent given by namespace;
      // the namespace itself goes after its claims.
      for (const std::string& cmd : {fmt::format("{}delete pvc --all -n {}", kubectl, ShellQuote(ns)),
                                     fmt::format("{}delete namespace {} --ignore-not-found", kubectl, ShellQuote(ns))}) {
        if (change(cmd).code != 0) {
          output::Errorln(Sprintf("purging the data of %s failed", ns));
          return 1;
        }
      }
    }
  } else if (!opts.dryRun) {
    for (const Claim& c : claims) {
      output::Infoln(Sprintf("kept: PVC %s/%s (%s)", c.ns, c.name, c.volume.empty() ? "not bound" : c.volume + ", Retain"));
    }
  }
  // A dry run has made no backup files, so there is nothing to hash.
  if (!opts.dryRun) {
    const std::vector<ostool::FileDigest> digests = ostool::HashFiles(backups);
    for (std::size_t i = 0; i < backups.size(); ++i) {
      // Digests are matched to backups by index. A file that could not be hashed shows its error
      // in place of the digest, and the exit status stays 0.
      output::Infoln(Sprintf("backup: %s (sha256 %s)", backups[i], digests[i].hex.empty() ? digests[i].err.message() : digests[i].hex));
    }
  }
  return 0;
}

}  // namespace orvex::cmd
