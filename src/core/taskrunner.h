#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "core/config.h"
#include "core/run.h"
#include "host/context.h"
#include "host/error.h"

namespace orvex::taskrunner {

// How a task uses one file of the installation package. The kind fixes the
// package directory and, for templates, which keys the applier adds to the map.
enum class FileKind {
  Manifest,       // data/yaml, through LoadYAML: release and image keys added
  ImageManifest,  // data/yaml, rendered by the task itself after WithImage: image keys only
  SqlScript,      // data/sql, through LoadSQL: release keys only
  Values,         // data/yaml, Helm values through LoadChart: neither
  Chart,          // data/chart
  Tool,           // data/bin, must be executable
  Script,         // data/business-data, must be executable
  Inventory,      // data/business-data, overwritten by the run
  VolumeDir,      // data/volume, a directory copied whole
};

// One package file of a task. Each runner lists its files in one table that its
// own run reads too, so a preflight check and the run cannot drift apart. Tasks
// that render several files with one map list them in run order, each with every
// key the map holds by then.
struct PackageFile {
  FileKind kind;
  std::string name;          // inside the kind's directory
  ConfigMap keys = {};       // the task's own placeholder keys for this file
  bool withConfig = true;    // the map starts from Config::All(); else empty
};

// The kind's package directory, absolute (pathtool).
std::string PackageDir(FileKind kind);
// PackageDir(kind) + "/" + name.
std::string PackagePath(const PackageFile& file);
// Whether the kind is a template rendered with a placeholder map.
bool IsTemplate(FileKind kind);
// The map a run starts from before the applier adds its keys: Config::All() (or
// nothing) with the file's own keys set.
ConfigMap BaseMap(const Config& cfg, const PackageFile& file);

// How a task relies on one configuration key. A key with several rules has a row
// for each.
enum class KeyRule {
  Plain,     // read as it is
  NotEmpty,  // set to empty text, the task's commands would be wrong: its pre-check fails
  Required,  // empty, the run would go on with a wrong value: check fails (`why` says which)
  Gate,      // the task runs only when it is "1"; else it is skipped with `why`
  GateSet,   // the task runs only when it is not empty; else it is skipped with `why`
  Switch,    // a switch the task reads: only "1" is on
  HostCheck, // a switch: only "1" has the gate check the hosts of a task that reaches them
  Address,   // when set, an IPv4 address or a host name
  Domain,    // its host (before any ":") an IPv4 address or a host name, else a warning
  HostList,  // a JSON list of hosts
};

// One row of a task's key table. The run reads its keys through the table
// (TaskKeyValue), so a task's own default is written once.
struct TaskKey {
  std::string name;
  KeyRule rule = KeyRule::Plain;
  std::optional<std::string> def = std::nullopt;  // the task's own default, over the documented one
  // Required: what the run would do without a value ("{value}" stands for the one
  // it would use); Gate and GateSet: the skip message.
  std::string why = {};
};

// The value the run reads for `name`: its row's own default when the key is
// unset, else Config::Get. A name without a row reads as Config::Get.
std::string TaskKeyValue(const Config& cfg, const std::vector<TaskKey>& keys, std::string_view name);

struct PreCheckResult {
  bool skip = false;
  Error err;
};

// What every installer implements. Runners hold no state; one instance per task
// name lives in the registry for the whole run.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Called only after this runner's RunTask failed, just before the process exits.
  virtual Error CleanUp(const ostool::Context& ctx, Config& cfg) = 0;
  // No error: the task passes. Error with skip: skipped. Error without: the run stops.
  virtual PreCheckResult PreCheck(const ostool::Context& ctx, Config& cfg) = 0;
  // Every change the task makes goes through `run.commands`.
  virtual Error RunTask(Run& run) = 0;
  // The package files the run with this configuration reads, in run order.
  virtual std::vector<PackageFile> Files(const Config& cfg) const { return {}; }
  // The keys the run with this configuration reads and how it relies on them; the
  // pre-check, check and the run read this one table.
  virtual std::vector<TaskKey> Keys(const Config& cfg) const { return {}; }
  // What is wrong with the configuration beyond single keys, one sentence each.
  virtual std::vector<std::string> ConfigProblems(const Config& cfg) const { return {}; }
  // Sets the values the run derives from other keys before its work; the tasks
  // after it read them.
  virtual Error DeriveValues(Config& cfg) const { return {}; }
  // The tasks the run goes on to itself, in their order.
  virtual std::vector<std::string> Components(const Config& cfg) const { return {}; }
  // Whether the run reaches the cluster's hosts itself (through an inventory): check
  // --hosts and the gate check them first, unless a HostCheck key of its table is off.
  virtual bool ReachesHosts() const { return false; }
};

// The skip or failure of a pre-check that the key table decides: the first Gate
// or GateSet that is off skips; then the first NotEmpty key set to empty text fails.
PreCheckResult PreCheckKeys(const Config& cfg, const std::vector<TaskKey>& keys);

// The runner for every name without a registered one. Its check fails, so that a
// task list never runs half-way into a misspelt name.
class EmptyRunner : public TaskRunner {
 public:
  Error CleanUp(const ostool::Context&, Config&) override { return {}; }
  PreCheckResult PreCheck(const ostool::Context&, Config&) override { return {false, Error("runner not supported")}; }
  Error RunTask(Run&) override { return Error("runner not supported"); }
};

// Stores `t` under `name`, replacing an earlier runner of that name.
void Register(const std::string& name, std::shared_ptr<TaskRunner> t);
// The runner stored under `name`, or an EmptyRunner.
std::shared_ptr<TaskRunner> NewTask(const std::string& name);
bool IsRegistered(const std::string& name);
// The registered task names, in alphabetical order.
std::vector<std::string> RegisteredNames();
// For a name without a runner: the registered name it most likely means (within two
// edits, or equal once its blanks are dropped), or empty text.
std::string SuggestTask(const std::string& name);

}  // namespace orvex::taskrunner
