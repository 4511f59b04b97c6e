#include "host/exit.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/log.h"
#include "host/output.h"
#include "host/shell.h"
#include "host/signals.h"
#include "host/status_line.h"

namespace orvex::ostool {
namespace {

struct ExitSteps {
  std::mutex mu;
  std::vector<std::function<void(int)>> steps;
  std::vector<std::function<void(int)>> last;  // after every other step
};

ExitSteps& exitSteps() {
  static auto* s = new ExitSteps;  // never destroyed: threads may still exit late
  return *s;
}

// The thread that ends the process; none until the first Exit.
std::atomic<std::thread::id> exiting{};
std::atomic<bool> leaving{false};

bool claim() {
  std::thread::id none{};
  const std::thread::id self = std::this_thread::get_id();
  return exiting.compare_exchange_strong(none, self) || none == self;
}

}  // namespace

void AtExit(std::function<void(int status)> step) {
  ExitSteps& s = exitSteps();
  std::lock_guard lock(s.mu);
  s.steps.push_back(std::move(step));
}

void AtExitLast(std::function<void(int status)> step) {
  ExitSteps& s = exitSteps();
  std::lock_guard lock(s.mu);
  s.last.push_back(std::move(step));
}

bool Leaving() { return leaving.load(); }

bool ExitClaimed() { return exiting.load() != std::thread::id{}; }

bool ExitingElsewhere() {
  const std::thread::id owner = exiting.load();
  if (owner == std::this_thread::get_id()) return false;
  // Interrupted, the run's thread is on its way to Exit: what it meets on the
  // way (the step's failure) is not the run's to say.
  return owner != std::thread::id{} || Interrupted();
}

void Exit(int status) {
  // The first caller ends the process; a thread that arrives later waits here.
  if (!claim()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  static bool running = false;  // only the claiming thread gets here
  if (std::exchange(running, true)) std::_Exit(status);  // a step called Exit
  leaving.store(true);
  // What the command wrote through the C library's buffer (help, the version, a
  // completion script) comes before anything the way out says.
  std::fflush(stdout);
  // Whatever came first, a signal or a failure it caused (a child killed by the
  // same signal to the process group), the run ends as interrupted.
  const int sig = Interruption();
  if (sig != 0) status = 128 + sig;
  EndRunProcesses();
  HandOffRelays(SparedProcesses());
  WaitForRelays(std::chrono::seconds(2));
  // A terminal left mid-line (Ctrl-C at a prompt) gets the line ended first.
  const bool endLine = ostool::status::Enabled() && ostool::status::MidLine();
  ostool::status::Enable(false);  // what follows is the run's last word, with no live line under it
  if (sig != 0) {
    if (endLine) (void)ostool::status::Write(STDERR_FILENO, "\n", "stderr");
    const std::string name = SignalName(sig);
    output::Errorf("interrupted by %s\n", name);
    log::ErrorRecord("interrupted by ", name);
  }
  std::vector<std::function<void(int)>> steps;
  {
    ExitSteps& s = exitSteps();
    std::lock_guard lock(s.mu);
    steps = s.steps;
    steps.insert(steps.end(), s.last.begin(), s.last.end());
  }
  for (const auto& step : steps) step(status);
  log::Flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvex::ostool
