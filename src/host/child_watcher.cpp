#include "host/child_watcher.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "host/signals.h"

namespace orvex::ostool {

Error ChildWatcher::Start(const Context& ctx, pid_t pid, int wakeFd) {
  auto [watched, stop] = WithCancel(ctx);
  stop_ = std::move(stop);
  try {
    thread_ = std::thread([ctx, watched = watched, pid, wakeFd] {
      watched.Wait();
      // A process the run hands over to itself (Spare) outlives the run; after an
      // interruption the way out ends it with the rest.
      if (!ctx.Done() || IsSpared(pid)) return;
      ::kill(pid, SIGKILL);
      if (wakeFd >= 0) ::eventfd_write(wakeFd, 1);
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("start watcher: {}", e.what()));
  }
  return {};
}

void ChildWatcher::Stop(pid_t pid) {
  if (!thread_.joinable()) return;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  stop_();
  thread_.join();
}

}  // namespace orvex::ostool
