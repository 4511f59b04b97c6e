#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvex::ostool {

// Start-up, before any other thread exists: the installer becomes the reaper of
// its orphaned descendants, ignores SIGPIPE, and hands SIGINT, SIGTERM and SIGHUP
// (each unless ignored at start) to a thread of their own. That thread only
// records the signal and cancels every context; the thread that runs the command
// then returns from what it was doing and ends the run through Exit, which ends
// every descendant, prints and logs "interrupted by SIG..." and leaves with
// 128 + the signal. Should it not get there within 2 s (a read of the operator's
// answer does not notice), the signal thread takes the way out itself.
void InstallSignalHandling();

// True once the signal thread has recorded a signal: cheap, for every console write.
bool Interrupted();

// The signal that interrupted the run; 0 while none has. One sent but not yet
// taken by the signal thread counts (it is taken here): a child killed by a
// signal to the whole process group is seen dead only after the signal has
// reached this process too.
int Interruption();

// The end of every process of the run, on any way out: every context cancelled,
// no child started any more, every descendant ended (EndDescendants), but for
// those spared, unless the run was interrupted.
void EndRunProcesses();
// The processes spared now (Spare), none after an interruption.
std::vector<pid_t> SparedProcesses();

// Leaves `pid` and the processes below it to run on past the end of the run:
// EndDescendants does not touch them. For a child that the run hands over to
// itself on purpose (the cluster script, once it has removed the signal file).
void Spare(pid_t pid);
bool IsSpared(pid_t pid);

// "SIGINT", "SIGTERM" or "SIGHUP"; "signal <n>" for any other.
std::string SignalName(int sig);

// The live processes below `root` (not `root` itself), read from /proc: those whose
// chain of parents leads to `root`. Zombies are left out.
std::vector<pid_t> Descendants(pid_t root);

// Ends every descendant of this process but the spared ones: SIGTERM (and SIGCONT, so a stopped one
// gets it), up to `grace` for them to go, then SIGKILL until none is left; orphans
// that were handed to this process are reaped. Gives up after `limit`.
void EndDescendants(std::chrono::milliseconds grace = std::chrono::seconds(1),
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orvex::ostool
