#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/command_runner.h"

namespace orvex::common {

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

// Writes the cluster's changes into the dry-run script instead (see
// RecordDryRun) and asks the cluster nothing. This host's steps still run, as the
// live runner runs them: the package's tools and ports are what the script's
// lines need; files that would replace live ones go to the scratch directory.
class DryRunner : public LiveRunner {
 public:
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
  manager::Outcome Done() const override { return manager::Outcome::Planned; }
};

// The runner of an install: the dry run's when `dryRun`, else the live one.
std::unique_ptr<taskrunner::CommandRunner> NewCommandRunner(bool dryRun);

}  // namespace orvex::common
