#include "host/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "host/filetool.h"

extern char** environ;

namespace orvex::ostool {
namespace {

// Children that a runner has started and will reap itself.
struct Started {
  std::mutex mu;
  std::vector<pid_t> pids;
};

Started& started() {
  static auto* s = new Started;  // never destroyed: runner threads may outlive main
  return *s;
}

thread_local std::function<void(pid_t)> startObserver;

Error startError(std::string_view shell, bool searched, int rc) {
  if (searched && rc == ENOENT) return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", shell));
  return Error(fmt::format("exec: \"{}\": {}", shell, filetool::ErrnoText(rc)));
}

}  // namespace

void ObserveStarts(std::function<void(pid_t)> observer) { startObserver = std::move(observer); }

std::shared_mutex& EnvironmentLock() {
  static std::shared_mutex mu;
  return mu;
}

bool RunnerOwns(pid_t pid) {
  Started& s = started();
  std::lock_guard lock(s.mu);
  return std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end();
}

Error SpawnChild(pid_t& pid, const char* path, bool search, char* const argv[], const std::array<int, 3>& fds,
                 const std::function<Error()>& mayStart) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return startError(path, search, rc);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return startError(path, search, rc);
  }
  int rc = 0;
  Error refused;
  for (int t = 0; t < 3 && rc == 0; ++t) rc = posix_spawn_file_actions_adddup2(&actions, fds[t], t);
  // The child starts with no blocked signals and a default SIGPIPE, whatever this
  // thread blocks or this process ignores; a signal ignored since the start stays so.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &dflt);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    // Under the lock the interruption cannot slip between the check and the start.
    std::shared_lock envLock(EnvironmentLock());
    refused = mayStart ? mayStart() : Error();
    if (!refused) {
      rc = search ? posix_spawnp(&pid, path, &actions, &attr, argv, environ)
                  : posix_spawn(&pid, path, &actions, &attr, argv, environ);
      if (rc == 0) {
        {
          Started& s = started();
          std::lock_guard lock(s.mu);
          s.pids.push_back(pid);
        }
        if (startObserver) startObserver(pid);
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (refused) return refused;
  return rc == 0 ? Error() : startError(path, search, rc);
}

std::pair<int, Error> Reap(pid_t pid) {
  int status = 0;
  Error err;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      err = filetool::SysError("wait", errno);
      break;
    }
  }
  Started& s = started();
  std::lock_guard lock(s.mu);
  std::erase(s.pids, pid);
  return {status, std::move(err)};
}

}  // namespace orvex::ostool
