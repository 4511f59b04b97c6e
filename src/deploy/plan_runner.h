#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "host/shell.h"

// A plan: what an install would change, asked of the cluster and changing nothing.
namespace orvex::common {

// One object of a `kubectl diff` that differs: created when the cluster has none,
// else changed, with the count of its lines that differ and its part of the diff.
struct DiffObject {
  std::string kind;
  std::string ns;
  std::string name;
  bool created = false;
  int lines = 0;
  std::string diff;
};

// The objects of `kubectl diff` output, in its order. Each object's diff begins
// with "diff -u -N <live dir>/<group.>version.Kind.namespace.name <merged dir>/...";
// a Secret's values are masked in its diff.
std::vector<DiffObject> ReadKubectlDiff(std::string_view out);

// One line of the plan.
struct PlanStep {
  enum class Kind { Object, Release, Sql, Command, Note };
  Kind kind = Kind::Object;
  // Object: create, change, unchanged; Release: install, reinstall.
  std::string action;
  std::string objectKind = {};
  std::string ns = {};
  std::string name = {};  // the object, the release, the SQL template or the command (masked)
  int lines = 0;
  std::string diff = {};  // masked
};

struct TaskPlan {
  std::string task;
  std::vector<PlanStep> steps;
};

// How the plan reads the cluster: a command's outputs, bounded in time.
using PlanReader = std::function<ostool::StringResult(const std::string& cmd, std::chrono::seconds bound)>;

// Asks, reads, and keeps what each step would do; runs nothing that changes
// anything. The cluster is asked through the package's kubectl and helm.
class PlanRunner : public taskrunner::CommandRunner {
 public:
  // `kubectl`: the command that asks the cluster (PackageKubectl).
  PlanRunner(PlanReader read, std::string kubectl);

  void Begin(const std::string& task) override;
  Error Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) override;
  Error LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) override;
  Error Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) override;
  Error ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  ostool::ExecResult RunChange(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  int ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) override;
  std::string HostDir(const std::string& dir) const override { return dir; }
  // The plan has asked whether the cluster answers before its first task.
  Error Ask(const ostool::Context&, const std::function<Error(const ostool::Context&)>&) override { return {}; }
  bool AwaitReady(const ostool::Context&, const std::function<bool(const ostool::Context&)>&) override {
    return true;
  }
  manager::Outcome Done() const override { return manager::Outcome::Planned; }

  // A task that the plan describes instead of running (the cluster script, etcd).
  void Describe(const std::string& task, std::string what);

  const std::vector<TaskPlan>& Tasks() const { return tasks_; }
  // What the install would do to this host, each once, in order.
  const std::vector<std::string>& HostSteps() const { return host_; }

 private:
  TaskPlan& current();

  PlanReader read_;
  std::string kubectl_;
  std::vector<TaskPlan> tasks_;
  std::vector<std::string> host_;
};

// "<package helm> status <release> --namespace <ns> -o json" (the installed helm
// when the package has none).
std::string HelmStatusCommand(const std::string& release, const std::string& ns);
// Whether that command's answer says that `release` is installed.
bool ReleaseInstalled(const ostool::StringResult& r, const std::string& release);

// What a failed read of the cluster said: the first line of its error output (else
// of its output, else how it ended), masked and with control characters escaped.
std::string FirstWords(const ostool::StringResult& r);

// The package's kubectl as the plan runs it: "<bin>/kubectl", with
// --kubeconfig=<path> when KUBECONFIG is set.
std::string PackageKubectl(const std::string& kubeconfig);

}  // namespace orvex::common
