#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "host/error.h"

namespace orvex::ostool {

// Guards the process environment: children are started under a shared lock,
// and a change of a variable (Config::Set) takes it exclusively, so no child
// is started while the environment is being rewritten. The interruption takes it
// once after ending the background context: no child starts after that.
std::shared_mutex& EnvironmentLock();

// The one way children are started: `argv[0]` at `path` (looked up in PATH when
// `search`) with descriptors 0..2 from `fds` (each above 2), no blocked signal and
// a default SIGPIPE. Under the environment lock, `mayStart` (when given) is asked
// first; its error starts nothing and is returned. A start that fails is
// `exec: "<path>": <reason>`. The child must be reaped through Reap.
Error SpawnChild(pid_t& pid, const char* path, bool search, char* const argv[], const std::array<int, 3>& fds,
                 const std::function<Error()>& mayStart = nullptr);

// Calls `observer` (when not empty) with the pid of every child that the calling
// thread starts from now on, until it is set again: a runner learns which process
// is its own.
void ObserveStarts(std::function<void(pid_t)> observer);

// Waits for child `pid` (going on after signals) and returns its status, or the
// failed wait ("wait: <reason>").
std::pair<int, Error> Reap(pid_t pid);

// True between SpawnChild and Reap of `pid`: orphans may be reaped by others, a
// runner's own child may not.
bool RunnerOwns(pid_t pid);

}  // namespace orvex::ostool
