#pragma once

#include <functional>

namespace orvex::ostool {

// Registers a step of the way out: Exit runs the steps in the order they were
// registered, once, with the exit status. They print the run's summary, write its
// record and tidy the scratch directory, so they must not call Exit themselves.
void AtExit(std::function<void(int status)> step);
// A step that runs after every one registered with AtExit, whenever it was
// registered: for what is said after the run's last lines.
void AtExitLast(std::function<void(int status)> step);

// Ends the process, the one way out for a finished run, a failed one and a signal
// alike: when the run was interrupted (Interruption), the status becomes 128 + the
// signal and "interrupted by SIG..." is printed and logged; on every way out each
// descendant is ended first (EndRunProcesses). Then it runs the exit steps,
// flushes the program's log and the standard streams, and leaves without running
// static destructors, so that a command still running in a background thread (one
// started by Serve) cannot crash the exit. A second caller (another thread) waits
// for the first to end the process.
[[noreturn]] void Exit(int status);

// True once Exit has begun: a background command killed on the way out is no
// failure to report.
bool Leaving();

// True on every thread but the one that took the way out, once one has, and on
// every thread once the run is interrupted until one takes it: the way out owns
// the console from then on, so a thread still at work prints nothing after, or
// instead of, the run's last lines.
bool ExitingElsewhere();

// True once a thread has begun Exit.
bool ExitClaimed();

}  // namespace orvex::ostool
