#include "cmd/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "cmd/checker.h"
#include "cmd/integrity.h"
#include "cmd/status_cluster.h"
#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/taskrunner.h"
#include "deploy/image.h"
#include "deploy/plan_runner.h"
#include "deploy/templating.h"
#include "host/context.h"
#include "host/filetool.h"
#include "host/log.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "host/strings.h"
#include "installers/business_node.h"
#include "installers/patterns.h"
#include "preflight/hosts.h"

namespace orvex::cmd {
namespace {

using taskrunner::FileKind;

// How long the cluster may take to say that it is ready.
constexpr int kClusterQuestionSeconds = 10;
using taskrunner::KeyRule;
using taskrunner::PackageFile;
using taskrunner::TaskKey;

// The tasks' own address and name checks.
bool isIP(const std::string& s) { return installer::reIP().Match(s); }
bool isDNS(const std::string& s) { return installer::reDNS().Match(s); }


// A value as findings may show it: secrets never appear.
std::string shown(const std::string& key, const std::string& value) {
  return taskrunner::IsSecretKey(key) && !value.empty() ? std::string("******") : value;
}

struct TemplateText {
  std::string text;
  Error err;
};

// A template as the renderer takes it: one over its limit is not read, and a
// FIFO or device never blocks the reading.
TemplateText readTemplate(const std::string& path) {
  filetool::FileText file = filetool::ReadRegular(path, common::kMaxTemplateBytes);
  TemplateText r;
  if (file.tooLarge) {
    r.err = Errorf("%d bytes, more than the %d (1 GiB) a template may hold", file.size, common::kMaxTemplateBytes);
  } else if (!file.ok()) {
    r.err = Error(file.Reason());
  }
  r.text = std::move(file.text);
  return r;
}

class Checker {
 public:
  Checker(const CheckOptions& opts, const taskrunner::Config& cfg)
      : opts_(opts), cfg_(cfg), root_(pathtool::PackageRoot()),
        images_(opts.images ? *opts.images : ownImages_) {}

  CheckReport run() {
    const auto start = std::chrono::steady_clock::now();

    const std::vector<std::string> tasks = taskList();
    if (Error err = manager::DuplicateTaskError(tasks)) add("fail", "", "task", "", 0, err.message());
    std::set<std::string> selected;
    for (const std::string& name : tasks) {
      if (!taskrunner::IsRegistered(name)) {
        if (opts_.preflight) continue;  // the manager's check names it and its near miss
        std::string msg = Sprintf("no task named \"%s\"", name);
        if (std::string near = taskrunner::SuggestTask(name); !near.empty())
          msg += Sprintf("; did you mean \"%s\"?", near);
        add("fail", name, "task", "", 0, msg);
        continue;
      }
      if (!selected.insert(name).second) continue;  // the run would do it twice; one check is enough
      for (const std::string& component : checkTask(name, true)) {
        if (selected.insert(component).second) checkTask(component, false);
      }
    }
    checkSwitches();
    checkDomain();
    checkLogLevel();
    if (!opts_.brokenConfigFile.empty()) {
      add("fail", "", "config", opts_.brokenConfigFile, 0, BrokenConfigMessage(opts_.brokenConfigWhy));
    }
    for (const std::string& key : opts_.unknownFileKeys) {
      std::string msg = Sprintf("unknown key \"%s\"", key);
      const std::vector<std::string> near = ostool::Suggestions(ostool::AsciiUpper(key), taskrunner::KnownKeyNames());
      if (!near.empty()) msg += Sprintf("; did you mean %s?", near.front());
      add("warn", "", "config", opts_.configFile, 0, msg);
    }
    checkIntegrity();
    checkHosts();
    checkCluster(selected);

    report_.files = static_cast<int>(counted_.size());
    report_.ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return std::move(report_);
  }

  std::vector<std::string> notes;

 private:
  std::vector<std::string> taskList() {
    auto [names, err] = manager::InstallTasks(opts_.modGiven ? opts_.mod : cfg_.Get(keyname::kMod));
    if (err && !opts_.preflight) add("fail", "", "task", "", 0, err.message());
    return names;
  }

  void add(const char* level, const std::string& task, const char* check, const std::string& file, int line,
           const std::string& message) {
    const std::string_view kind = check;
    if (opts_.preflight && (kind == "placeholder" || kind == "image")) level = "warn";
    report_.findings.push_back({level, task, check, file, line, message});
  }

  std::string rel(const std::string& path) const {
    const std::string prefix = root_ + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  }

  // Checks the task as the run would meet it and returns the tasks it goes on to
  // (none when it would be skipped).
  std::vector<std::string> checkTask(const std::string& name, bool named) {
    std::shared_ptr<taskrunner::TaskRunner> runner = taskrunner::NewTask(name);
    readers_.push_back({name, runner->Keys(cfg_), runner->ReachesHosts()});
    auto [skip, err] = runner->PreCheck(ostool::Context::Background(), cfg_);
    if (err && skip) {
      skipped_.insert(name);
      // A component switched off is the usual case; a task named in the list is not.
      if (named) {
        add("warn", name, "precheck", "", 0, "would be skipped: " + err.message());
      } else {
        notes.push_back(Sprintf("%s would be skipped: %s", name, err.message()));
      }
      return {};
    }
    // A task named on the command line is checked by the manager before anything
    // changes; a component only once its parent has begun.
    if (err && !(opts_.preflight && named)) add("fail", name, "precheck", "", 0, err.message());

    checkKeys(name, readers_.back().keys);
    for (const std::string& problem : runner->ConfigProblems(cfg_)) add("fail", name, "config", "", 0, problem);
    for (const PackageFile& f : runner->Files(cfg_)) checkFile(name, f);

    // What the run changes for the tasks after it; check's own copy of the
    // configuration takes every value.
    (void)runner->DeriveValues(cfg_);
    return runner->Components(cfg_);
  }

  // The keys the task needs, and the formats it relies on later.
  void checkKeys(const std::string& task, const std::vector<TaskKey>& keys) {
    for (const TaskKey& k : keys) {
      const std::string value = cfg_.Get(k.name);
      // A password travels on standard input or into a manifest, one line each:
      // found mid-run, it would fail after the run had changed the cluster.
      if (taskrunner::IsSecretKey(k.name) && k.rule != KeyRule::HostList &&
          taskrunner::TaskKeyValue(cfg_, keys, k.name).find_first_of("\n\r") != std::string::npos) {
        add("fail", task, "config", "", 0,
            Sprintf("%s holds a line break, which cannot be passed on standard input or written into a manifest", k.name));
      }
      switch (k.rule) {
        case KeyRule::Required:
          if (value.empty()) {
            std::string why = k.why;
            if (size_t at = why.find("{value}"); at != std::string::npos) {
              why.replace(at, 7, shown(k.name, taskrunner::TaskKeyValue(cfg_, keys, k.name)));
            }
            add("fail", task, "config", "", 0, Sprintf("%s is empty: %s", k.name, why));
          }
          break;
        case KeyRule::Address:
          if (!value.empty() && !isIP(value) && !isDNS(value)) {
            add("fail", task, "config", "", 0,
                Sprintf("%s \"%s\" is neither an IPv4 address nor a host name", k.name, value));
          }
          break;
        case KeyRule::HostList:
          if (Error err = installer::ParseHostList(taskrunner::TaskKeyValue(cfg_, keys, k.name)).second) {
            add("fail", task, "config", "", 0, Sprintf("%s: %s", k.name, err.message()));
          }
          break;
        default:
          break;
      }
    }
  }

  // A switch is named once, by the first task that reads it.
  // A level the logger does not know is taken as info without a word.
  void checkLogLevel() {
    std::string holder;
    const std::string* level = taskrunner::LookupEnv("LOG_LEVEL", holder);
    if (level == nullptr || log::KnownLevel(*level)) return;
    const bool plain = level->size() <= 32 && std::all_of(level->begin(), level->end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    const std::string what = plain ? Sprintf("LOG_LEVEL is \"%s\":", *level) : std::string("LOG_LEVEL is");
    add("warn", "", "config", "", 0,
        Sprintf("%s not a level (%s), so the log takes info and above", what, log::LevelNames()));
  }

  void checkSwitches() {
    std::set<std::string> seen;
    for (const KeyReader& r : readers_) {
      // The gate minds a switch only for a task that would run: one that its own
      // pre-check skips reads it as off, as the run will.
      if (opts_.preflight && skipped_.count(r.task)) continue;
      for (const TaskKey& k : r.keys) {
        const bool isSwitch = k.rule == KeyRule::Switch || k.rule == KeyRule::Gate || k.rule == KeyRule::HostCheck;
        if (!isSwitch || !seen.insert(k.name).second) continue;
        const std::string value = cfg_.Get(k.name);
        if (value.empty() || value == "0" || value == "1" || value == taskrunner::NamedKey(k.name).GetDefault() ||
            value == k.def) {
          continue;
        }
        // A value that could hold anything is named by its key alone.
        const bool plain = value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ' ';
        });
        const std::string what = plain ? Sprintf("%s is \"%s\"", k.name, shown(k.name, value))
                                       : Sprintf("%s is neither 0 nor 1", k.name);
        add("fail", r.task, "config", "", 0, what + ": only \"1\" switches it on, so it counts as off");
      }
    }
  }

  // The domain is named once, by the first task that would run and reads it.
  void checkDomain() {
    for (const KeyReader& r : readers_) {
      if (skipped_.count(r.task)) continue;
      const auto k = std::find_if(r.keys.begin(), r.keys.end(), [](const TaskKey& t) { return t.rule == KeyRule::Domain; });
      if (k == r.keys.end()) continue;
      const std::string domain = cfg_.Get(k->name);
      const std::string host = domain.substr(0, domain.find(':'));
      if (!host.empty() && !isIP(host) && !isDNS(host)) {
        add("warn", r.task, "config", "", 0,
            Sprintf("%s host \"%s\" is neither an IPv4 address nor a host name", k->name, host));
      }
      return;
    }
  }

  // Whether the file is there as the run needs it; reported once per path.
  bool fileUsable(const std::string& task, const PackageFile& f, const std::string& path) {
    if (auto it = usable_.find(path); it != usable_.end()) return it->second;
    counted_.insert(path);
    const std::string shownPath = rel(path);
    std::string problem;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      problem = errno == ENOENT ? "is missing" : Sprintf("cannot be looked at: %s", filetool::ErrnoText(errno));
    } else if (f.kind == FileKind::VolumeDir) {
      if (!S_ISDIR(st.st_mode)) {
        problem = "is not a directory";
      } else if (::access(path.c_str(), R_OK | X_OK) != 0) {
        problem = "is not readable";
      }
    } else if (!S_ISREG(st.st_mode)) {
      problem = S_ISDIR(st.st_mode) ? "is a directory, not a regular file" : "is not a regular file";
    } else if (::access(path.c_str(), R_OK) != 0) {
      problem = "is not readable";
    } else if ((f.kind == FileKind::Tool || f.kind == FileKind::Script) && ::access(path.c_str(), X_OK) != 0) {
      problem = "is not executable";
    } else if (f.kind == FileKind::Inventory && ::access(path.c_str(), W_OK) != 0) {
      problem = "is not writable (the run overwrites it)";
    }
    if (!problem.empty()) add("fail", task, "file", shownPath, 0, problem);
    usable_[path] = problem.empty();
    return problem.empty();
  }

  void checkFile(const std::string& task, const PackageFile& f) {
    const std::string path = taskrunner::PackagePath(f);
    if (!fileUsable(task, f, path) || !taskrunner::IsTemplate(f.kind)) return;
    const bool images = f.kind == FileKind::Manifest || f.kind == FileKind::ImageManifest;
    if (images && !imageListChecked_) checkImageList(task);

    auto cached = texts_.find(path);
    if (cached == texts_.end()) cached = texts_.emplace(path, readTemplate(path)).first;
    const TemplateText& content = cached->second;
    const std::string shownPath = rel(path);
    if (content.err) {
      add("fail", task, "file", shownPath, 0, "cannot be read: " + content.err.message());
      return;
    }
    const taskrunner::ConfigMap map = common::TemplateMap(images_, cfg_, f);
    const common::TemplateScan scan = common::ScanTemplate(content.text, map, common::SyntaxOf(path));
    for (const common::Refused& r : scan.refused) {
      add("fail", task, "value", shownPath, static_cast<int>(r.line), r.reason);
    }
    for (const common::Unfilled& u : scan.unfilled) {
      const int line = static_cast<int>(u.line);
      if (images && u.key.size() > 6 && u.key.compare(u.key.size() - 6, 6, "_IMAGE") == 0) {
        add("fail", task, "image", shownPath, line,
            Sprintf("{{%s}}: no image \"%s\" in config/images.yml", u.key, u.key));
        continue;
      }
      std::string msg = Sprintf("{{%s}} is filled by no key", u.key);
      if (std::string near = nearestKey(u.key, map); !near.empty()) msg += Sprintf("; nearest known key: %s", near);
      add("fail", task, "placeholder", shownPath, line, msg);
    }
  }

  static std::string nearestKey(const std::string& key, const taskrunner::ConfigMap& map) {
    std::string best;
    size_t bestDistance = key.size() / 2 + 1;
    for (const auto& [candidate, value] : map) {
      const size_t d = ostool::EditDistance(key, candidate);
      if (d < bestDistance) {
        bestDistance = d;
        best = candidate;
      }
    }
    return best;
  }

  void checkImageList(const std::string& task) {
    imageListChecked_ = true;
    const std::string path = pathtool::ConfigPath() + "/images.yml";
    counted_.insert(path);
    const std::string shownPath = rel(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      add("fail", task, "file", shownPath, 0,
          ::stat(path.c_str(), &st) != 0 ? "is missing" : "is not a readable regular file");
      return;
    }
    if (types::LoadImages(images_, path).Images.empty()) {
      add("fail", task, "file", shownPath, 0, "lists no images (empty or malformed)");
    }
  }

  void checkIntegrity() {
    IntegrityOptions o;
    o.root = root_;
    o.scope = opts_.integrityScope;
    if (opts_.preflight && !o.scope) o.scope = readByTasks();
    o.written = InstallerWrittenFiles(cfg_, root_);
    o.key = opts_.key;
    o.progress = true;
    IntegrityResult r = CheckIntegrity(o);
    for (Finding& f : r.findings) report_.findings.push_back(std::move(f));
    counted_.insert(r.looked.begin(), r.looked.end());
    report_.signatureVerified = r.signatureVerified;
  }

  // Whether the cluster answers, before the install replaces the tool links and
  // opens ports for a cluster that is not there.
  void checkCluster(const std::set<std::string>& selected) {
    const auto runs = [&](const char* name) { return selected.count(name) && !skipped_.count(name); };
    const bool needed = std::any_of(selected.begin(), selected.end(), [&](const std::string& t) {
      return !skipped_.count(t) && t != "k8s" && t != "etcd";
    });
    const bool gate = opts_.preflight && !opts_.dryRun && needed && !runs("k8s");
    if (!opts_.cluster && !gate) return;
    const std::string kubectl = common::PackageKubectl(cfg_.Get(keyname::kKubeconfig));
    const ostool::StringResult r = BoundedReader(kClusterQuestionSeconds)(kubectl + " get --raw /readyz");
    if (r.code == 0 && !r.err) return;
    // kubectl's first line says why; the rest is its advice.
    add("fail", "", "cluster", "", 0, "the cluster does not answer: " + common::FirstWords(r));
  }

  // The hosts of a task that reaches them: asked for with --hosts, or by the gate
  // when that task would run and its host check is on. Findings are the task's.
  void checkHosts() {
    const auto reader = std::find_if(readers_.begin(), readers_.end(), [](const KeyReader& r) { return r.reachesHosts; });
    const bool gate = opts_.preflight && reader != readers_.end() && !skipped_.count(reader->task) &&
                      std::all_of(reader->keys.begin(), reader->keys.end(), [&](const TaskKey& k) {
                        return k.rule != KeyRule::HostCheck || cfg_.Get(k.name) == "1";
                      });
    if (!opts_.hosts && !gate) return;
    const std::string task = reader != readers_.end() ? reader->task : std::string();
    preflight::HostReport r = preflight::CheckHosts(ostool::Context::Background(), cfg_);
    for (preflight::HostFinding& f : r.findings) {
      report_.findings.push_back({f.level, task, f.check, "", 0, std::move(f.message), std::move(f.host)});
    }
    report_.hostTable = std::move(r.table);
  }


  // The gate verifies what its tasks read: every file looked at so far, and the
  // files of the directories they copy whole.
  std::set<std::string> readByTasks() const {
    std::set<std::string> scope;
    for (const std::string& path : counted_) {
      std::error_code ec;
      if (!std::filesystem::is_directory(path, ec)) {
        scope.insert(rel(path));
        continue;
      }
      for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec)) scope.insert(rel(it->path().string()));
      }
    }
    return scope;
  }

  // A checked task and its key table, in the order of the run.
  struct KeyReader {
    std::string task;
    std::vector<TaskKey> keys;
    bool reachesHosts = false;
  };

  const CheckOptions& opts_;
  taskrunner::OverlayConfig cfg_;
  std::string root_;
  types::ImageCache ownImages_;
  types::ImageCache& images_;
  CheckReport report_;
  std::set<std::string> skipped_;
  std::vector<KeyReader> readers_;
  std::set<std::string> counted_;
  std::map<std::string, bool> usable_;
  std::map<std::string, TemplateText> texts_;
  bool imageListChecked_ = false;
};

}  // namespace

CheckRun RunChecks(const CheckOptions& opts, const taskrunner::Config& cfg) {
  Checker c(opts, cfg);
  CheckRun r;
  r.report = c.run();
  r.notes = std::move(c.notes);
  return r;
}

CheckReport Check(const CheckOptions& opts, const taskrunner::Config& cfg) { return RunChecks(opts, cfg).report; }

}  // namespace orvex::cmd
