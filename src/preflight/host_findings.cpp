/*
 * Turns the configuration into limits and holds every host's answer against them. ReadHostLimits
 * comes first, and Judge then takes its result with the answers gathered from the hosts. A host
 * that gave no usable answer gets one finding and no further checks. For the others a missing
 * measurement is mostly a warning and a value out of bounds a failure, though a missing user id or
 * system fails too. Shared host names need a second pass over all results.
 */
#include "preflight/host_findings.h"

#include <algorithm>
#include <map>

#include "core/config_keys.h"
#include "host/strings.h"
#include "installers/patterns.h"
#include "preflight/host_text.h"

namespace orvex::preflight {
namespace {

// Facts arrive in KiB and limits are set in GiB; 1 GiB is 1048576 KiB.
constexpr double kKiBPerGiB = 1024.0 * 1024.0;
// MemTotal is what the kernel leaves after its own reservations: a host with the
// installed memory asked for reports a few percent less.
constexpr double kMemoryReportedShare = 0.95;

// Keeps the order and any repeats and skips empty items: "6443, ,10250" gives two ports, and an
// empty text gives none, which leaves the port check nothing to find. The first bad item drops the
// whole list.
std::pair<std::vector<int>, Error> parsePorts(const char* key, const std::string& text) {
  std::vector<int> ports;
  for (const std::string& item : ostool::SplitComma(text)) {
    const std::string t = Trim(item);
    if (t.empty()) continue;
    long long v = 0;
    if (!ParseDecimal(t, v) || v < 1 || v > 65535) return {{}, Errorf("%s: \"%s\" is not a port (1-65535)", key, t)};
    ports.push_back(static_cast<int>(v));
  }
  return {ports, {}};
}

std::string joinPorts(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

std::string gib(long long kib) { return Sprintf("%.1f GiB", static_cast<double>(kib) / kKiBPerGiB); }

// The id is compared exactly with the host's own, and the label is only for messages. A version
// written without a dot also admits its point releases.
struct osRow {
  const char* id;
  const char* label;
  std::vector<const char*> versions;
};
const std::vector<osRow>& osTable() {
  static const std::vector<osRow> rows = {
      {"centos", "CentOS", {"7", "8"}},       {"rhel", "RHEL", {"7", "8", "9"}},
      {"rocky", "Rocky", {"8", "9"}},         {"almalinux", "AlmaLinux", {"8", "9"}},
      {"ubuntu", "Ubuntu", {"18.04", "20.04", "22.04"}}, {"debian", "Debian", {"10", "11", "12"}},
  };
  return rows;
}

// Builds "CentOS 7/8, RHEL 7/8/9, ..." from the table that SupportedOS reads, so the message
// cannot differ from the check.
std::string supportedText() {
  std::string out;
  for (const osRow& row : osTable()) {
    out += (out.empty() ? "" : ", ") + std::string(row.label) + " ";
    for (size_t i = 0; i < row.versions.size(); ++i) out += (i ? "/" : "") + std::string(row.versions[i]);
  }
  return out;
}

}  // namespace

bool SupportedOS(const std::string& id, const std::string& version) {
  for (const osRow& row : osTable()) {
    if (id != row.id) continue;
    for (const char* v : row.versions) {
      const std::string_view want = v;
      if (version == want) return true;
      // "8" takes "8.6" but not "80", since a dot must follow. An entry with a dot of its own has
      // to match in full: "22.04" does not take "22.04.1".
      if (version.size() > want.size() && version.compare(0, want.size(), want) == 0 && version[want.size()] == '.' &&
          want.find('.') == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// Stops at the first bad key; the limits returned with an error are only partly filled and not for
// use.
std::pair<HostLimits, Error> ReadHostLimits(const taskrunner::Config& cfg) {
  HostLimits l;
  // The range is looked at only after the text has parsed, and it is what lets the callers narrow
  // the number to a smaller type without loss.
  auto number = [&](const char* key, long long min, long long max, long long& out) -> Error {
    const std::string text = Trim(cfg.Get(key));
    if (!ParseDecimal(text, out) || out < min || out > max) {
      return Errorf("%s: \"%s\" is not a whole number from %d to %d", key, text, min, max);
    }
    return {};
  };
  long long v = 0;
  // A minimum of 0 is allowed and lets every reported count pass; a count that is not reported
  // still gives a warning.
  if (Error err = number(keyname::kHostCheckMinCpus, 0, 100000, v)) return {l, err};
  l.cpus = static_cast<long>(v);
  if (Error err = number(keyname::kHostCheckMinMemoryGib, 0, 1 << 20, v)) return {l, err};
  l.memoryGiB = static_cast<double>(v);
  if (Error err = number(keyname::kHostCheckMinDiskGib, 0, 1 << 30, v)) return {l, err};
  l.diskGiB = static_cast<double>(v);
  // Unlike the minimums, the timeout cannot be 0.
  if (Error err = number(keyname::kHostCheckTimeoutSeconds, 1, 3600, v)) return {l, err};
  l.timeoutSeconds = static_cast<int>(v);
  Error err;
  std::tie(l.masterPorts, err) = parsePorts(keyname::kHostCheckMasterPorts, cfg.Get(keyname::kHostCheckMasterPorts));
  if (err) return {l, err};
  std::tie(l.nodePorts, err) = parsePorts(keyname::kHostCheckNodePorts, cfg.Get(keyname::kHostCheckNodePorts));
  if (err) return {l, err};
  l.dataPath = cfg.Get(keyname::kDataPath);
  // The configured value has already replaced the default "/data", so an empty key ends up as the
  // root directory.
  if (l.dataPath.empty()) l.dataPath = "/";
  return {l, {}};
}

std::vector<HostFinding> Judge(const std::vector<HostResult>& results, const HostLimits& limits, double started) {
  std::vector<HostFinding> out;
  auto add = [&](const char* level, const HostResult& r, const char* check, std::string message) {
    out.push_back({level, r.host, check, std::move(message)});
  };
  // Host name to the hosts that report it, filled during the first pass and read in the second.
  std::map<std::string, std::vector<std::string>> byName;
  for (const HostResult& r : results) {
    // In the cases below, continue goes on to the next host; only kAnswered breaks out of the
    // switch and reaches the checks.
    switch (r.outcome) {
      case HostResult::kNoAnswer:
        add("fail", r, "ssh", "no answer from Ansible" + (r.reason.empty() ? std::string() : ": " + r.reason));
        continue;
      case HostResult::kUnreachable:
        add("fail", r, "ssh", "unreachable over SSH: " + r.reason);
        continue;
      case HostResult::kRefused:
        add("fail", r, "ssh", "SSH login refused: the host list's user name or password is wrong (" + r.reason + ")");
        continue;
      case HostResult::kTimedOut:
        add("fail", r, "ssh", Sprintf("no answer within %d s", limits.timeoutSeconds));
        continue;
      case HostResult::kFailed:
        // The prefix is eight characters long, hence substr(8). It moves the finding from the ssh
        // check to the root check.
        if (r.reason.rfind("become: ", 0) == 0) {
          add("fail", r, "root", "cannot become root with the host list's password: " + r.reason.substr(8));
        } else {
          add("fail", r, "ssh", "logged in, but the check could not run: " + r.reason);
        }
        continue;
      case HostResult::kAnswered:
        break;
    }
    const HostFacts& f = r.facts;
    if (f.uid != 0) add("fail", r, "root", f.uid < 0 ? "user id not reported" : Sprintf("runs as user id %d, not as root", f.uid));
    if (!SupportedOS(f.osID, f.osVersion)) {
      const std::string os = f.osID.empty() ? std::string("an unknown system") : f.osID + " " + f.osVersion;
      add("fail", r, "os", Sprintf("%s is not supported (supported: %s)", os, supportedText()));
    }
    if (f.cpus < 0) {
      add("warn", r, "cpu", "CPU count not reported");
    } else if (f.cpus < limits.cpus) {
      add("fail", r, "cpu", Sprintf("%d CPUs, fewer than the %d needed (HOST_CHECK_MIN_CPUS)", f.cpus, limits.cpus));
    }
    if (f.memKiB < 0) {
      // With a limit of 4 GiB the bound is 4 * 1048576 * 0.95 = 3984588.8 KiB, so a host that
      // reports 3984589 KiB passes.
      add("warn", r, "memory", "memory not reported");
    } else if (static_cast<double>(f.memKiB) < limits.memoryGiB * kKiBPerGiB * kMemoryReportedShare) {
      add("fail", r, "memory",
          Sprintf("%s memory, less than the %g GiB needed (HOST_CHECK_MIN_MEMORY_GIB)", gib(f.memKiB), limits.memoryGiB));
    }
    if (f.diskKiB < 0) {
      add("warn", r, "disk", "free space under " + limits.dataPath + " not reported");
    } else if (static_cast<double>(f.diskKiB) < limits.diskGiB * kKiBPerGiB) {
      std::string where = "under " + limits.dataPath;
      // The probe measures the nearest directory that exists. With /data missing, the text reads
      // "under /data (on /, as it does not exist yet)".
      if (!f.diskPath.empty() && f.diskPath != limits.dataPath) where += " (on " + f.diskPath + ", as it does not exist yet)";
      add("fail", r, "disk",
          Sprintf("%s free %s, less than the %g GiB needed (HOST_CHECK_MIN_DISK_GIB)", gib(f.diskKiB), where,
                  limits.diskGiB));
    }
    if (f.swapKiB < 0) {
      add("warn", r, "swap", "swap not reported");
    } else if (f.swapKiB > 0) {
      add("fail", r, "swap", Sprintf("swap is on (%s): Kubernetes needs it off", gib(f.swapKiB)));
    }
    std::vector<int> taken;
    for (int port : r.master ? limits.masterPorts : limits.nodePorts) {
      // A port repeated in the configured list is reported once.
      if (f.listening.count(port) && std::find(taken.begin(), taken.end(), port) == taken.end()) taken.push_back(port);
    }
    if (!taken.empty()) {
      add("fail", r, "ports",
          Sprintf("%s %s already in use; a %s needs %s free", taken.size() == 1 ? "port" : "ports", joinPorts(taken),
                  r.master ? "master" : "node", taken.size() == 1 ? "it" : "them"));
    }
    // The remote clock was read between started and arrived. With 100 and 108, readings from 99 to
    // 109 pass; 112 is reported as 4.0 s ahead and 97 as 3.0 s behind. The real offset is at least
    // the one reported.
    if (f.time <= 0) {
      add("warn", r, "clock", "clock not reported");
    } else if (f.time > r.arrived + 1) {
      add("fail", r, "clock", Sprintf("clock is %.1f s ahead of this host's (1 s allowed)", f.time - r.arrived));
    } else if (f.time < started - 1) {
      add("fail", r, "clock", Sprintf("clock is %.1f s behind this host's (1 s allowed)", started - f.time));
    }
    // Only a host listed by IP address can be looked up among its addresses. If it reported none,
    // the check fails as well.
    if (installer::reIP().Match(r.host) &&
        std::find(f.addresses.begin(), f.addresses.end(), r.host) == f.addresses.end()) {
      std::string has;
      for (const std::string& a : f.addresses) {
        // Loopback addresses are left out of the message only; the lookup above still counts them.
        if (a.rfind("127.", 0) != 0) has += (has.empty() ? "" : ", ") + a;
      }
      add("fail", r, "address",
          Sprintf("answers on %s, which is not one of its own addresses (%s): behind NAT or another host's address",
                  r.host, has.empty() ? std::string("none but loopback") : has));
    }
    if (f.name.empty()) {
      add("warn", r, "name", "host name not reported");
    } else {
      byName[f.name].push_back(r.host);
    }
  }
  // Who shares a name is known only once all hosts are read, so these findings come after all the
  // others. Three hosts with one name give three findings, each naming the other two.
  for (const HostResult& r : results) {
    if (r.outcome != HostResult::kAnswered || r.facts.name.empty()) continue;
    const std::vector<std::string>& same = byName[r.facts.name];
    if (same.size() < 2) continue;
    std::string others;
    for (const std::string& h : same) {
      if (h != r.host) others += (others.empty() ? "" : ", ") + h;
    }
    add("fail", r, "name", Sprintf("host name \"%s\" is also the name of %s; each host needs its own", r.facts.name, others));
  }
  return out;
}

}  // namespace orvex::preflight
