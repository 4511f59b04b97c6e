#pragma once

#include <functional>

namespace orvex::ostool {

// Registers a step of the way out: Exit runs the steps in the order they were
// registered, once, with the exit status. They print the run's summary, write its
// record and tidy the scratch directory, so they must not call Exit themselves.
void AtExit(std::function<void(int status)> step);

// Ends the process: runs the exit steps, flushes the program's log and the standard streams,
// then leaves without running static destructors, so that a command still running
// in a background thread (one started by Serve) cannot crash the exit. A second
// caller (another thread) waits for the first to end the process.
[[noreturn]] void Exit(int status);

// Makes the calling thread the one whose Exit ends the process, ahead of the
// call, so that no other thread's Exit can come first meanwhile. False when
// another thread has already begun to exit.
bool ClaimExit();

}  // namespace orvex::ostool
