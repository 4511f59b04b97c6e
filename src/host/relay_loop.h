#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "host/transcript.h"

namespace orvex::ostool {

// One output stream of the child as we read it.
struct Relay {
  int fd = -1;                  // read end; -1 once it has ended
  std::string* into = nullptr;  // captured, up to kCaptureLimit
  std::size_t cut = 0;          // captured bytes dropped past the limit
  int to = -1;                  // our own descriptor it is copied to as it comes
  bool pty = false;             // a pseudo-terminal: its end reads as EIO
  // Not waited for long past the shell: a process it left running may hold the
  // stream for ever, which a command that writes straight to us never waited for.
  bool endsWithShell = false;
  const char* name = "";  // "stdout" or "stderr"
  std::optional<transcript::Stream> log;
};

// Copies the child's streams until they all end. All are polled, so a child that
// fills one pipe while we wait on another cannot stall. A signal on `wakeFd` means
// the shell was killed: what it wrote is taken, but a process it left behind that
// still holds a stream is not waited for. `pidFd`, when open, tells that the shell
// has ended, after which relayed streams are followed only while they still speak.
// On a terminal, a child that runs longer than 2 s is named on the live line
// (by `shown`, what its echo showed), with how long it has run.
void CollectRelays(std::vector<Relay>& relays, int wakeFd, int pidFd, pid_t pid, std::string_view shown, Error& ioErr);

// Counts a run's relays while it lasts, so that the way out can let them finish
// copying (WaitForRelays).
class RelayScope {
 public:
  explicit RelayScope(bool on);
  ~RelayScope();
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

 private:
  bool on_;
};

// The relays of the shell `pid` that copy to our own descriptors, offered to
// HandOffRelays in case the process is spared, until the returned guard ends.
class HandOffOffer {
 public:
  HandOffOffer(pid_t pid, const std::vector<Relay>& relays);
  ~HandOffOffer();
  HandOffOffer(const HandOffOffer&) = delete;
  HandOffOffer& operator=(const HandOffOffer&) = delete;

 private:
  pid_t pid_;
};

}  // namespace orvex::ostool
