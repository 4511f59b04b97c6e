#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"

namespace orvex::common {

// The dry-run script of one run, "<TmpPath>/dry-run.sh": each command as it would
// have run, written by the program itself and readable by its owner only, and
// what the run did to this host. The first append starts the script afresh:
// process ids are reused, and with them scratch directories.
class DryRunScript {
 public:
  // `argv`: the command line that made the run, masked in the script's header.
  explicit DryRunScript(std::vector<std::string> argv = {});

  static std::string Path();
  // Appends one command line. A failed append prints an error line and is
  // returned, since a script that lacks a command is no record of the run.
  Error Record(std::string_view line);
  // A host step that succeeded, in either mode: its link or port, each once.
  void Made(const taskrunner::HostStep& step);
  // The dry run's last line: "dry run: the cluster was not changed; N commands are
  // in <script>; this host: links /usr/local/bin/{kubectl,docker,helm}, firewall
  // port 3306/tcp; see 'orvex-installer plan' for what would change on the cluster".
  std::string ClosingLine() const;

 private:
  std::vector<std::string> argv_;
  std::string started_;  // the script this run has begun, empty before its first append
  int commands_ = 0;
  std::vector<std::string> links_;
  std::vector<int> ports_;
};

// Runs every change.
class LiveRunner : public taskrunner::CommandRunner {
 public:
  Error Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) override;
  Error LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) override;
  Error Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) override;
  Error ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  ostool::ExecResult RunChange(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  int ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) override;
  std::string HostDir(const std::string& dir) const override { return dir; }
  Error Ask(const ostool::Context& ctx, const std::function<Error(const ostool::Context&)>& question) override;
  bool AwaitReady(const ostool::Context& ctx, const std::function<bool(const ostool::Context&)>& wait) override;
  manager::Outcome Done() const override { return manager::Outcome::Installed; }
};

// Writes the cluster's changes into its dry-run script instead and asks the
// cluster nothing. This host's steps still run, as the live runner runs them: the
// package's tools and ports are what the script's lines need; files that would
// replace live ones go to the scratch directory.
class DryRunner : public LiveRunner {
 public:
  explicit DryRunner(std::shared_ptr<DryRunScript> script = std::make_shared<DryRunScript>())
      : script_(std::move(script)) {}

  Error Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) override;
  Error LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) override;
  Error Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) override;
  Error ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  ostool::ExecResult RunChange(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo echo) override;
  std::string HostDir(const std::string& dir) const override;
  Error Ask(const ostool::Context&, const std::function<Error(const ostool::Context&)>&) override { return {}; }
  bool AwaitReady(const ostool::Context&, const std::function<bool(const ostool::Context&)>&) override {
    return true;
  }
  int ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) override;
  manager::Outcome Done() const override { return manager::Outcome::Planned; }

  DryRunScript& Script() { return *script_; }

 private:
  Error recordAll(const std::vector<std::string>& lines);

  // Shared with the way out, which prints the closing line after the summary.
  std::shared_ptr<DryRunScript> script_;
};

// The runner of an install: the dry run's, writing into `dryRun`, else (null) the
// live one.
std::unique_ptr<taskrunner::CommandRunner> NewCommandRunner(std::shared_ptr<DryRunScript> dryRun);

}  // namespace orvex::common
