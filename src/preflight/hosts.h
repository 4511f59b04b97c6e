#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/context.h"
#include "host/error.h"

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

// What the probe reports of one host (-1: not reported).
struct HostFacts {
  int uid = -1;
  std::string osID;
  std::string osLike;
  std::string osVersion;
  std::string name;
  long cpus = -1;
  long long memKiB = -1;
  long long swapKiB = -1;
  long long diskKiB = -1;
  std::string diskPath;  // the nearest existing directory of DATA_PATH
  std::vector<std::string> addresses;
  std::set<int> listening;
  double time = 0;  // the host's clock, seconds since the epoch; 0 when not reported
};

// Reads the probe's key=value lines (carriage returns of a terminal allowed).
HostFacts ParseFacts(std::string_view out);

// The probe script the hosts run, with DATA_PATH quoted into it.
std::string ProbeScript(const std::string& dataPath);

// How one host answered.
struct HostResult {
  std::string host;
  bool master = false;
  enum Outcome { kNoAnswer, kUnreachable, kRefused, kFailed, kAnswered } outcome = kNoAnswer;
  std::string reason;  // for every outcome but kAnswered
  HostFacts facts;
  double arrived = 0;  // this host's clock when the answer came in
};

// The findings on every host: `started` is this host's clock before Ansible began,
// so a remote clock reading outside [started - 1 s, arrived + 1 s] is off by more
// than a second whatever the delays.
std::vector<HostFinding> Judge(const std::vector<HostResult>& results, const HostLimits& limits, double started);

// One table line per host with a mark per check: "ok", "FAIL", "warn", or "-" for
// a check that could not run; the first line names the columns.
std::vector<std::string> HostTable(const std::vector<HostResult>& results, const std::vector<HostFinding>& findings);

// Supported operating systems: ID of os-release and VERSION_ID (a major version
// also accepts its point releases).
bool SupportedOS(const std::string& id, const std::string& version);

struct HostReport {
  std::vector<HostFinding> findings;
  std::vector<std::string> table;
};

// Writes the cluster inventory exactly as the k8s task does, but into the scratch
// directory, and runs the probe on every master and node through Ansible, all
// hosts at once. Every password is registered as a secret first.
HostReport CheckHosts(const ostool::Context& ctx, const taskrunner::Config& cfg);

}  // namespace orvex::preflight
