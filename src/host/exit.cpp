#include "host/exit.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/log.h"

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

// The thread that ends the process; none until the first Exit or ClaimExit.
std::atomic<std::thread::id> exiting{};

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

bool ClaimExit() { return claim(); }

void Exit(int status) {
  // The first caller ends the process; a thread that arrives later waits here.
  if (!claim()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  static bool running = false;  // only the claiming thread gets here
  if (std::exchange(running, true)) std::_Exit(status);  // a step called Exit
  std::vector<std::function<void(int)>> steps;
  {
    ExitSteps& s = exitSteps();
    std::lock_guard lock(s.mu);
    steps = s.steps;
  }
  for (const auto& step : steps) step(status);
  log::Flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvex::ostool
