#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "host/context.h"
#include "host/error.h"
#include "host/shell.h"

namespace orvex::taskrunner {

// Where a command's streams go when it runs: the terminal's, or none.
enum class Echo { Console, Quiet };

// One step that applies manifests: the rendered files and their templates, the
// lines a recorded run keeps, and how the live run applies them (and waits for
// them, where a task waits).
struct ApplyStep {
  std::vector<std::string> rendered;
  std::vector<std::string> from;
  std::vector<std::string> lines;
  std::function<Error(const ostool::Context&)> live;
};

// One SQL script fed to the database pod.
struct SqlStep {
  std::string rendered;
  std::string from;
  std::string line;  // as recorded: the password comes from an owner-only file
  std::function<Error(const ostool::Context&)> live;
};

// One Helm release replaced: the old one uninstalled, the chart copied to the
// scratch directory and installed with the rendered values.
struct ChartStep {
  std::string release;
  std::string ns;
  std::string values;     // rendered
  std::string chartCopy;  // in the scratch directory
  std::string uninstall;
  std::string copy;
  std::string install;
  std::function<Error(const ostool::Context&)> live;  // the install, once the old release is gone
};

// A step that changes this host; `what` is how a plan names it ("link
// /usr/local/bin/kubectl"), empty when a plan leaves it unnamed.
struct HostStep {
  std::string cmd = {};
  Echo echo = Echo::Quiet;
  std::string what = {};
  // What the step leaves on this host, for a dry run's account of it: a link's
  // path, an open firewall port.
  std::string link = {};
  int port = 0;
};

// How a task's changes happen, chosen once when the run starts: run them (live),
// write them into the dry-run script, or ask the cluster what they would change
// and change nothing (a plan). Tasks and appliers hand every change to the
// runner and never ask which one it is.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // The task whose steps come next.
  virtual void Begin(const std::string& task) {}
  virtual Error Apply(const ostool::Context& ctx, const ApplyStep& step) = 0;
  virtual Error LoadSql(const ostool::Context& ctx, const SqlStep& step) = 0;
  virtual Error Chart(const ostool::Context& ctx, const ChartStep& step) = 0;
  // A command that changes the cluster and whose outcome the task leaves to the
  // operator (kubectl and helm say it on the terminal). The error is the runner's
  // own (an interrupted run, a script that misses the line), never the command's.
  virtual Error ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) = 0;
  // A command that changes the cluster and whose outcome counts: its result, code 0
  // where it was only written down or listed (a failed write is code -1).
  virtual ostool::ExecResult RunChange(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) = 0;
  // Changes this host; the command's exit status, 0 where nothing ran.
  virtual int ChangeHost(const ostool::Context& ctx, const HostStep& step) = 0;
  // The directory a host step writes `dir`'s files to: `dir` itself, or a copy in
  // the scratch directory where the run must leave the live one alone.
  virtual std::string HostDir(const std::string& dir) const = 0;
  // A question put to the cluster before a change (is it there, has it a master):
  // asked where the cluster is asked at all.
  virtual Error Ask(const ostool::Context& ctx, const std::function<Error(const ostool::Context&)>& question) = 0;
  // Waits for what the run started to come up; true once it is (at once where
  // nothing was started).
  virtual bool AwaitReady(const ostool::Context& ctx, const std::function<bool(const ostool::Context&)>& wait) = 0;
  // What a step that ended well is recorded as.
  virtual manager::Outcome Done() const = 0;
};

}  // namespace orvex::taskrunner
