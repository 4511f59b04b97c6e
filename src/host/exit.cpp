#include "host/exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::ostool {
namespace {

struct ExitSteps {
  std::mutex mu;
  std::vector<std::function<void(int)>> steps;
};

ExitSteps& exitSteps() {
  static auto* s = new ExitSteps;  // never destroyed: threads may still exit late
  return *s;
}

std::mutex& exitOnce() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

void AtExit(std::function<void(int status)> step) {
  ExitSteps& s = exitSteps();
  std::lock_guard lock(s.mu);
  s.steps.push_back(std::move(step));
}

void Exit(int status) {
  // The first caller ends the process; a thread that arrives later waits here.
  if (!exitOnce().try_lock()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::vector<std::function<void(int)>> steps;
  {
    ExitSteps& s = exitSteps();
    std::lock_guard lock(s.mu);
    steps = s.steps;
  }
  for (const auto& step : steps) step(status);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvex::ostool
