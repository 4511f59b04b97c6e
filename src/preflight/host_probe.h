#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

// What runs on each host: the probe script, and how its answer is read.
namespace orvex::preflight {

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

}  // namespace orvex::preflight
