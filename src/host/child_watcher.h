#pragma once

#include <sys/types.h>

#include <thread>

#include "host/context.h"
#include "host/error.h"

namespace orvex::ostool {

// Kills the shell when the context ends, and wakes the reader of its captured
// streams. It never signals a reaped pid: the child is reaped only after Stop().
class ChildWatcher {
 public:
  Error Start(const Context& ctx, pid_t pid, int wakeFd);
  // Once the child has ended (not yet reaped).
  void Stop(pid_t pid);

 private:
  std::thread thread_;
  CancelFunc stop_;
};

}  // namespace orvex::ostool
