#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "host/context.h"
#include "host/error.h"

namespace orvex::ostool {

// Where a child's standard input comes from.
struct InStream {
  enum Kind { kNone, kFd };
  Kind kind = kNone;
  int fd = -1;
  static InStream None() { return {}; }
  static InStream Fd(int fd) { return {kFd, fd}; }
  static InStream Stdin() { return {kFd, 0}; }
};

// The most a captured stream keeps. What comes after is read and dropped, and the
// run reports it as an error even when the command succeeded.
inline constexpr std::size_t kCaptureLimit = std::size_t{16} << 20;

// Where a child's standard output or error goes: the null device, a descriptor of
// ours (shared), or a string collected in memory up to kCaptureLimit (captured).
struct OutStream {
  enum Kind { kNone, kFd, kCapture };
  Kind kind = kNone;
  int fd = -1;
  std::string* into = nullptr;
  static OutStream None() { return {}; }
  static OutStream Fd(int fd) { return {kFd, fd, nullptr}; }
  static OutStream Stdout() { return {kFd, 1, nullptr}; }
  static OutStream Stderr() { return {kFd, 2, nullptr}; }
  static OutStream Capture(std::string* s) { return {kCapture, -1, s}; }
};

// The exit code is the child's status (0..255), or -1 when it was not started or
// was ended by a signal. The error is empty exactly when the status is 0.
struct ExecResult {
  int code = -1;
  Error err;
};

struct StringResult {
  int code = -1;
  std::string out;
  std::string errOut;
  Error err;
};

// A command whose echo is another line than the one that runs: the run form takes
// a secret from a file on standard input, where no other user can read it; the
// echo keeps the familiar line with the secret in it, masked as every echo is.
struct Command {
  std::string run;
  std::string echo;
};

// Runs `shell -c cmd`. Echoes the masked command line through the plain logger
// first; kills the shell with SIGKILL when the context ends. While a transcript is
// kept, what the child writes to our standard streams (through a pseudo-terminal
// where one is a terminal) or to nowhere is read and copied there and into it.
ExecResult shell(const Context& ctx, std::string_view shell, std::string_view cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr);
ExecResult shell(const Context& ctx, std::string_view shell, const Command& cmd, InStream stdIn,
                 OutStream stdOut, OutStream stdErr);
ExecResult Bash(const Context& ctx, std::string_view cmd, InStream stdIn, OutStream stdOut,
                OutStream stdErr);
ExecResult Bash(const Context& ctx, const Command& cmd, InStream stdIn, OutStream stdOut, OutStream stdErr);
// No streams: the null device for all three.
ExecResult BashEasy(const Context& ctx, std::string_view cmd);
// Both output streams captured and returned, also when the command failed. A
// process the shell left running is not waited for long once the shell has ended.
StringResult BashString(const Context& ctx, std::string_view cmd);
// The installer's own standard streams.
ExecResult BashConsole(const Context& ctx, std::string_view cmd);

// On the way out, once the run's processes are ended: waits at most `bound` for
// the output they left behind to be copied, so that none of it is lost.
void WaitForRelays(std::chrono::milliseconds bound);

// The clock of the live line's "running: ..., N s"; null puts the steady clock back
// (tests).
void SetLiveClock(std::chrono::steady_clock::time_point (*now)());

// On the way out: the streams relayed from each of `spared` (a process left to
// run on past the run) are handed to a copier process of their own, which copies
// them to our standard streams until the process lets go of them, so that it does
// not meet a closed pipe once we have gone. WaitForRelays then no longer waits for
// them, and the transcript says that what they write from then on is not kept.
void HandOffRelays(const std::vector<pid_t>& spared);

}  // namespace orvex::ostool
