#pragma once

#include <string>
#include <utility>

#include "core/run.h"
#include "core/run_recorder.h"

namespace orvex::testutil {

// A run made of a test's own parts: the configuration and command runner it gives,
// the background context, a recorder that writes nothing, an image list not read
// yet, and the package's kubectl unless the test names another.
struct TestRun {
  TestRun(taskrunner::Config& cfg, taskrunner::CommandRunner& commands,
          std::string kubectl = "/usr/local/bin/kubectl ")
      : run{cfg, ostool::Context::Background(), commands, std::move(kubectl), recorder, images} {}
  // The run refers to the members beside it.
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  manager::RunRecorder recorder;
  types::ImageCache images;
  taskrunner::Run run;
};

}  // namespace orvex::testutil
