#pragma once

#include <functional>
#include <string>

#include "core/command_runner.h"
#include "core/config.h"
#include "core/image_list.h"
#include "core/run_recorder.h"
#include "host/context.h"

namespace orvex::taskrunner {

// What one run of a command has. The command makes it once and hands it down:
// the install manager, a task's own manager (tavira's components), every task and
// every applier work on this one and reach none of it through a global.
struct Run {
  Config& cfg;
  // Cancelled by an interruption; every step of the run checks it before it acts.
  ostool::Context ctx;
  // How the run's changes happen: live, into the dry-run script, or asked of the cluster.
  CommandRunner& commands;
  // The package's kubectl prefix with its trailing blank (common::KubeCmdFor).
  std::string kubectl;
  // Where the steps go: the process's run record, or a plan's that writes nothing.
  manager::RunRecorder& recorder;
  // The package's image list as the command has read it (the gate reads it first).
  types::ImageCache& images;
  // How a failed run ends; empty: the way out of the process (ostool::Exit).
  std::function<void(int)> exit = {};
};

}  // namespace orvex::taskrunner
