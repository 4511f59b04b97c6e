#pragma once

#include <string>
#include <utility>

#include "core/run.h"
#include "core/run_recorder.h"

namespace orvex::testutil {

// A run made of a test's own parts: the configuration and command runner it gives,
// the background context, a recorder that writes nothing, and the package's
// kubectl unless the test names another.
struct TestRun {
  TestRun(taskrunner::Config& cfg, taskrunner::CommandRunner& commands,
          std::string kubectl = "/usr/local/bin/kubectl ")
      : run{cfg, ostool::Context::Background(), commands, std::move(kubectl), recorder} {}

  manager::RunRecorder recorder;
  taskrunner::Run run;
};

}  // namespace orvex::testutil
