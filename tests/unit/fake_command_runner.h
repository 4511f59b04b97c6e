#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/command_runner.h"

namespace orvex::testutil {

// A command runner that runs nothing and keeps, in order, one line per step it was
// handed ("apply <rendered>", "cluster <command>", "host <command>"...), so that a
// test sees what a task would change without a cluster or a host to change.
class FakeCommandRunner : public taskrunner::CommandRunner {
 public:
  std::vector<std::string> steps;
  manager::Outcome done = manager::Outcome::Installed;

  Error Apply(const ostool::Context&, const taskrunner::ApplyStep& step) override {
    for (const std::string& file : step.rendered) steps.push_back("apply " + file);
    return {};
  }
  Error LoadSql(const ostool::Context&, const taskrunner::SqlStep& step) override {
    steps.push_back("sql " + step.rendered);
    return {};
  }
  Error Chart(const ostool::Context&, const taskrunner::ChartStep& step) override {
    steps.push_back("chart " + step.release + " " + step.ns);
    return {};
  }
  Error ChangeCluster(const ostool::Context&, const ostool::Command& cmd, taskrunner::Echo) override {
    steps.push_back("cluster " + cmd.run);
    return {};
  }
  ostool::ExecResult RunChange(const ostool::Context&, const ostool::Command& cmd, taskrunner::Echo) override {
    steps.push_back("cluster " + cmd.run);
    return {0, {}};
  }
  int ChangeHost(const ostool::Context&, const taskrunner::HostStep& step) override {
    steps.push_back("host " + step.cmd);
    return 0;
  }
  std::string HostDir(const std::string& dir) const override { return dir; }
  Error Ask(const ostool::Context&, const std::function<Error(const ostool::Context&)>&) override { return {}; }
  bool AwaitReady(const ostool::Context&, const std::function<bool(const ostool::Context&)>&) override {
    return true;
  }
  manager::Outcome Done() const override { return done; }
};

}  // namespace orvex::testutil
