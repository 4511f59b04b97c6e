#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/error.h"
#include "preflight/host_probe.h"

// What the preflight makes of each host's answer: the limits it holds them to and
// the findings, check by check.
namespace orvex::preflight {

// The checks of one host, in the order of the host table's columns.
inline constexpr const char* kHostChecks[] = {"ssh",  "root",  "os",    "cpu",  "memory", "disk",
                                              "swap", "ports", "clock", "name", "address"};

struct HostFinding {
  std::string level;  // "fail" or "warn"
  std::string host;   // as the host lists name it; empty for a finding of no single host
  std::string check;  // one of kHostChecks, or "hosts" for the run as a whole
  std::string message;
};

// What every host must offer; from the key table.
struct HostLimits {
  long cpus = 2;
  double memoryGiB = 4;
  double diskGiB = 50;
  std::string dataPath = "/data";
  std::vector<int> masterPorts{6443, 2379, 2380, 10250};
  std::vector<int> nodePorts{10250};
  int timeoutSeconds = 30;
};

// The limits as configured; a value that is not a number (or a port list that is
// not ports) is an error naming its key.
std::pair<HostLimits, Error> ReadHostLimits(const taskrunner::Config& cfg);

// How one host answered.
struct HostResult {
  std::string host;
  bool master = false;
  // kTimedOut: logged in, but the probe did not finish within the task's timeout.
  enum Outcome { kNoAnswer, kUnreachable, kRefused, kFailed, kTimedOut, kAnswered } outcome = kNoAnswer;
  std::string reason;  // for every outcome but kAnswered
  HostFacts facts;
  double arrived = 0;  // this host's clock when the answer came in
};

// The findings on every host: `started` is this host's clock before Ansible began,
// so a remote clock reading outside [started - 1 s, arrived + 1 s] is off by more
// than a second whatever the delays.
std::vector<HostFinding> Judge(const std::vector<HostResult>& results, const HostLimits& limits, double started);

// Supported operating systems: ID of os-release and VERSION_ID (a major version
// also accepts its point releases).
bool SupportedOS(const std::string& id, const std::string& version);

}  // namespace orvex::preflight
