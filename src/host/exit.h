#pragma once

namespace orvex::ostool {

// Ends the process: flushes the standard streams and the log, then leaves without
// running static destructors, so that a command still running in a background
// thread (one started by Serve) cannot crash the exit.
[[noreturn]] void Exit(int status);

}  // namespace orvex::ostool
