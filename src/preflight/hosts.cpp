#include "preflight/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include "host/defer.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/shell.h"
#include "host/strings.h"
#include "installers/business_node.h"
#include "installers/cluster/k8s_installer.h"
#include "installers/patterns.h"

namespace orvex::preflight {
namespace {

constexpr double kKiBPerGiB = 1024.0 * 1024.0;
// MemTotal is what the kernel leaves after its own reservations: a host with the
// installed memory asked for reports a few percent less.
constexpr double kMemoryReportedShare = 0.95;
constexpr int kMaxForks = 50;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseLong(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool parseHexPort(const std::string& s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  out = v;
  return true;
}

std::pair<std::vector<int>, Error> parsePorts(const char* key, const std::string& text) {
  std::vector<int> ports;
  for (const std::string& item : ostool::SplitComma(text)) {
    const std::string t = trim(item);
    if (t.empty()) continue;
    long long v = 0;
    if (!parseLong(t, v) || v < 1 || v > 65535) return {{}, Errorf("%s: \"%s\" is not a port (1-65535)", key, t)};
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

bool executableOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Error writeOwnerOnly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return filetool::SysError("open", path, errno);
  filetool::File f(fd);
  if (Error err = filetool::WriteAll(f.fd(), text, path)) return err;
  return f.Close();
}

double realNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ansible's words for a host it could not use, on one line and without the
// notices of ssh around them.
std::string sshReason(const std::string& msg) {
  std::string out;
  size_t start = 0;
  while (start <= msg.size()) {
    size_t end = msg.find('\n', start);
    if (end == std::string::npos) end = msg.size();
    std::string line = trim(std::string_view(msg).substr(start, end - start));
    for (const char* prefix : {"Failed to connect to the host via ssh: ", "Invalid/incorrect password: "}) {
      if (line.rfind(prefix, 0) == 0) line = line.substr(std::string_view(prefix).size());
    }
    if (!line.empty() && line.rfind("Warning: Permanently added", 0) != 0) {
      out += (out.empty() ? "" : " ") + line;
    }
    start = end + 1;
  }
  if (out.size() > 240) out = out.substr(0, 237) + "...";
  return ostool::Masked(out);
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

HostResult readResult(const std::string& dir, const installer::BusinessNode& n, bool master) {
  HostResult r;
  r.host = n.Host;
  r.master = master;
  const bool become = n.Username != "root" && !n.Username.empty();
  if (n.Host.find('/') != std::string::npos || n.Host == "." || n.Host == "..") {
    r.reason = "a host name with a / cannot be checked";
    return r;
  }
  const std::string path = dir + "/" + n.Host;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  r.arrived = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  auto [text, err] = filetool::ReadFile(path);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (err || !doc.is_object()) {
    r.reason = "Ansible's answer cannot be read";
    return r;
  }
  auto str = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (doc.value("unreachable", false)) {
    const std::string msg = str("msg");
    if (contains(msg, "Invalid/incorrect password") || contains(msg, "Permission denied")) {
      r.outcome = HostResult::kRefused;
    } else {
      r.outcome = HostResult::kUnreachable;
    }
    r.reason = contains(msg, "Host key verification failed")
                   ? "its host key is not the one known_hosts holds for it (Host key verification failed)"
                   : sshReason(msg);
    return r;
  }
  const auto rc = doc.find("rc");
  const bool failed = doc.value("failed", false) || (rc != doc.end() && rc->is_number() && rc->get<int>() != 0);
  if (failed) {
    r.outcome = HostResult::kFailed;
    std::string why = str("msg");
    if (why.empty() || why == "non-zero return code") why = str("stderr");
    if (why.empty()) why = str("stdout");
    r.reason = sshReason(why);
    if (become) r.reason = "become: " + r.reason;
    return r;
  }
  r.outcome = HostResult::kAnswered;
  r.facts = ParseFacts(str("stdout"));
  return r;
}

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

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

std::string supportedText() {
  std::string out;
  for (const osRow& row : osTable()) {
    out += (out.empty() ? "" : ", ") + std::string(row.label) + " ";
    for (size_t i = 0; i < row.versions.size(); ++i) out += (i ? "/" : "") + std::string(row.versions[i]);
  }
  return out;
}

std::atomic<int> runs{0};

}  // namespace

bool SupportedOS(const std::string& id, const std::string& version) {
  for (const osRow& row : osTable()) {
    if (id != row.id) continue;
    for (const char* v : row.versions) {
      const std::string_view want = v;
      if (version == want) return true;
      if (version.size() > want.size() && version.compare(0, want.size(), want) == 0 && version[want.size()] == '.' &&
          want.find('.') == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

std::pair<HostLimits, Error> ReadHostLimits(const taskrunner::Config& cfg) {
  HostLimits l;
  auto number = [&](const char* key, long long min, long long max, long long& out) -> Error {
    const std::string text = trim(cfg.Get(key));
    if (!parseLong(text, out) || out < min || out > max) {
      return Errorf("%s: \"%s\" is not a whole number from %d to %d", key, text, min, max);
    }
    return {};
  };
  long long v = 0;
  if (Error err = number("HOST_CHECK_MIN_CPUS", 0, 100000, v)) return {l, err};
  l.cpus = static_cast<long>(v);
  if (Error err = number("HOST_CHECK_MIN_MEMORY_GIB", 0, 1 << 20, v)) return {l, err};
  l.memoryGiB = static_cast<double>(v);
  if (Error err = number("HOST_CHECK_MIN_DISK_GIB", 0, 1 << 30, v)) return {l, err};
  l.diskGiB = static_cast<double>(v);
  if (Error err = number("HOST_CHECK_TIMEOUT_SECONDS", 1, 3600, v)) return {l, err};
  l.timeoutSeconds = static_cast<int>(v);
  Error err;
  std::tie(l.masterPorts, err) = parsePorts("HOST_CHECK_MASTER_PORTS", cfg.Get("HOST_CHECK_MASTER_PORTS"));
  if (err) return {l, err};
  std::tie(l.nodePorts, err) = parsePorts("HOST_CHECK_NODE_PORTS", cfg.Get("HOST_CHECK_NODE_PORTS"));
  if (err) return {l, err};
  l.dataPath = cfg.Get("DATA_PATH");
  if (l.dataPath.empty()) l.dataPath = "/";
  return {l, {}};
}

HostFacts ParseFacts(std::string_view out) {
  HostFacts f;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    const std::string line = trim(out.substr(start, end - start));
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = trim(std::string_view(line).substr(eq + 1));
    long long n = 0;
    if (key == "uid" && parseLong(value, n)) {
      f.uid = static_cast<int>(n);
    } else if (key == "os_id") {
      f.osID = value;
    } else if (key == "os_like") {
      f.osLike = value;
    } else if (key == "os_version") {
      f.osVersion = value;
    } else if (key == "name") {
      f.name = value;
    } else if (key == "cpus" && parseLong(value, n)) {
      f.cpus = static_cast<long>(n);
    } else if (key == "mem_kib" && parseLong(value, n)) {
      f.memKiB = n;
    } else if (key == "swap_kib" && parseLong(value, n)) {
      f.swapKiB = n;
    } else if (key == "disk_kib" && parseLong(value, n)) {
      f.diskKiB = n;
    } else if (key == "disk_path") {
      f.diskPath = value;
    } else if (key == "addresses") {
      f.addresses = words(value);
    } else if (key == "listen") {
      for (const std::string& hex : words(value)) {
        int port = 0;
        if (parseHexPort(hex, port)) f.listening.insert(port);
      }
    } else if (key == "time") {
      char* endp = nullptr;
      const double t = std::strtod(value.c_str(), &endp);
      if (endp && *endp == '\0' && t > 0) f.time = t;
    }
  }
  return f;
}

std::string ProbeScript(const std::string& dataPath) {
  // Plain sh and /proc, so that a minimal host answers too; the clock is read
  // last, as close to the answer's return as the script can.
  return "export LC_ALL=C\n"
         "echo \"uid=$(id -u)\"\n"
         "ID= ID_LIKE= VERSION_ID=\n"
         "[ -r /etc/os-release ] && . /etc/os-release\n"
         "echo \"os_id=$ID\"\n"
         "echo \"os_like=$ID_LIKE\"\n"
         "echo \"os_version=$VERSION_ID\"\n"
         "echo \"name=$(uname -n)\"\n"
         "echo \"cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc)\"\n"
         "awk '/^MemTotal:/ { print \"mem_kib=\" $2 }' /proc/meminfo\n"
         "awk 'NR > 1 { s += $3 } END { print \"swap_kib=\" s + 0 }' /proc/swaps\n"
         "d=" +
         ostool::ShellQuote(dataPath) +
         "\n"
         "while [ ! -d \"$d\" ] && [ \"$d\" != / ]; do d=$(dirname \"$d\"); done\n"
         "echo \"disk_path=$d\"\n"
         "df -Pk \"$d\" | awk 'NR == 2 { print \"disk_kib=\" $4 }'\n"
         "if command -v ip >/dev/null 2>&1; then\n"
         "  echo \"addresses=$(ip -o -4 addr show | awk '{ split($4, a, \"/\"); printf \"%s \", a[1] }')\"\n"
         "else\n"
         "  echo \"addresses=$(hostname -I)\"\n"
         "fi\n"
         "echo \"listen=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | "
         "awk '$4 == \"0A\" { split($2, a, \":\"); printf \"%s \", a[2] }')\"\n"
         "echo \"time=$(date +%s.%N)\"\n";
}

std::vector<HostFinding> Judge(const std::vector<HostResult>& results, const HostLimits& limits, double started) {
  std::vector<HostFinding> out;
  auto add = [&](const char* level, const HostResult& r, const char* check, std::string message) {
    out.push_back({level, r.host, check, std::move(message)});
  };
  std::map<std::string, std::vector<std::string>> byName;
  for (const HostResult& r : results) {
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
      case HostResult::kFailed:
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
      add("warn", r, "memory", "memory not reported");
    } else if (static_cast<double>(f.memKiB) < limits.memoryGiB * kKiBPerGiB * kMemoryReportedShare) {
      add("fail", r, "memory",
          Sprintf("%s memory, less than the %g GiB needed (HOST_CHECK_MIN_MEMORY_GIB)", gib(f.memKiB), limits.memoryGiB));
    }
    if (f.diskKiB < 0) {
      add("warn", r, "disk", "free space under " + limits.dataPath + " not reported");
    } else if (static_cast<double>(f.diskKiB) < limits.diskGiB * kKiBPerGiB) {
      std::string where = "under " + limits.dataPath;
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
      if (f.listening.count(port) && std::find(taken.begin(), taken.end(), port) == taken.end()) taken.push_back(port);
    }
    if (!taken.empty()) {
      add("fail", r, "ports",
          Sprintf("%s %s already in use; a %s needs %s free", taken.size() == 1 ? "port" : "ports", joinPorts(taken),
                  r.master ? "master" : "node", taken.size() == 1 ? "it" : "them"));
    }
    if (f.time <= 0) {
      add("warn", r, "clock", "clock not reported");
    } else if (f.time > r.arrived + 1) {
      add("fail", r, "clock", Sprintf("clock is %.1f s ahead of this host's (1 s allowed)", f.time - r.arrived));
    } else if (f.time < started - 1) {
      add("fail", r, "clock", Sprintf("clock is %.1f s behind this host's (1 s allowed)", started - f.time));
    }
    if (installer::reIP().Match(r.host) &&
        std::find(f.addresses.begin(), f.addresses.end(), r.host) == f.addresses.end()) {
      std::string has;
      for (const std::string& a : f.addresses) {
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

std::vector<std::string> HostTable(const std::vector<HostResult>& results, const std::vector<HostFinding>& findings) {
  size_t width = 4;
  for (const HostResult& r : results) width = std::max(width, r.host.size());
  std::vector<std::string> lines;
  std::string header = pad("host", width) + "  " + pad("role", 6) + " ";
  for (const char* c : kHostChecks) header += " " + pad(c, std::max<size_t>(4, std::string_view(c).size()));
  lines.push_back(trim(header));
  for (const HostResult& r : results) {
    std::string line = pad(r.host, width) + "  " + pad(r.master ? "master" : "node", 6) + " ";
    for (const char* c : kHostChecks) {
      std::string mark = "ok";
      bool warned = false, failed = false;
      for (const HostFinding& f : findings) {
        if (f.host != r.host || f.check != c) continue;
        (f.level == "fail" ? failed : warned) = true;
      }
      const bool ran = r.outcome == HostResult::kAnswered ||
                       (r.outcome == HostResult::kFailed && std::string_view(c) == "ssh");
      if (failed) {
        mark = "FAIL";
      } else if (warned) {
        mark = "warn";
      } else if (!ran && std::string_view(c) != "ssh") {
        mark = "-";
      }
      line += " " + pad(mark, std::max<size_t>(4, std::string_view(c).size()));
    }
    lines.push_back(trim(line));
  }
  return lines;
}

HostReport CheckHosts(const ostool::Context& ctx, const taskrunner::Config& cfg) {
  HostReport rep;
  auto whole = [&](std::string message) { rep.findings.push_back({"fail", "", "hosts", std::move(message)}); };

  installer::Inventory inv;
  installer::ReadInventorySettings(cfg, inv);
  for (auto [key, list] : {std::pair{"BUSINESS_MASTERS", &inv.masters}, std::pair{"BUSINESS_NODES", &inv.nodes},
                           std::pair{"KEEPALIVEDHOST", &inv.keepalivedHosts}}) {
    auto [hosts, err] = installer::ParseHostList(cfg.Get(key, {"[]"}));
    if (err) {
      whole(Sprintf("hosts not checked: %s: %s", key, err.message()));
      return rep;
    }
    for (const installer::BusinessNode& n : hosts) ostool::MaskSecret(n.Password);
    *list = std::move(hosts);
  }
  if (Error err = installer::checkInventory(inv)) {
    whole("hosts not checked: " + err.message());
    return rep;
  }
  auto [limits, limitErr] = ReadHostLimits(cfg);
  if (limitErr) {
    whole("hosts not checked: " + limitErr.message());
    return rep;
  }

  // Every master and node once; a host in both lists is checked as a master.
  std::vector<std::pair<const installer::BusinessNode*, bool>> targets;
  std::set<std::string> seen;
  for (const installer::BusinessNode& n : inv.masters) {
    if (seen.insert(n.Host).second) targets.emplace_back(&n, true);
  }
  for (const installer::BusinessNode& n : inv.nodes) {
    if (seen.insert(n.Host).second) targets.emplace_back(&n, false);
  }
  if (targets.empty()) {
    whole("no host to check: BUSINESS_MASTERS and BUSINESS_NODES list none");
    return rep;
  }
  if (!executableOnPath("ansible-playbook")) {
    whole("ansible-playbook is not on PATH: the hosts cannot be checked (install Ansible)");
    return rep;
  }
  const bool passwords = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return !t.first->Password.empty(); });
  if (passwords && !executableOnPath("sshpass")) {
    whole("sshpass is not on PATH: Ansible needs it to log in with the host lists' passwords");
    return rep;
  }

  // The inventory holds the passwords: owner-only, in the owner-only scratch directory.
  const std::string dir = pathtool::TmpPath() + Sprintf("/hosts-%d", runs.fetch_add(1) + 1);
  Error err = filetool::MkdirAll(dir, 0700);
  // The passwords are not kept once Ansible has read them: no record prunes this
  // directory after a check.
  ostool::Defer dropInventory([&dir] { ::unlink((dir + "/inventory").c_str()); });
  if (!err) err = writeOwnerOnly(dir + "/inventory", "");
  if (!err) err = installer::writeInventory(dir + "/inventory", inv);
  if (!err) err = writeOwnerOnly(dir + "/probe.sh", ProbeScript(limits.dataPath));
  // The login's user decides whether the probe needs become: root never asks for sudo.
  if (!err) {
    err = writeOwnerOnly(dir + "/check.yml",
                         Sprintf("- hosts: master:node\n"
                                 "  gather_facts: false\n"
                                 "  become: \"{{ (ansible_ssh_user | default('root')) not in ['root', ''] }}\"\n"
                                 "  tasks:\n"
                                 "    - name: host preflight\n"
                                 "      raw: \"{{ lookup('file', 'probe.sh') }}\"\n"
                                 "      timeout: %d\n",
                                 limits.timeoutSeconds));
  }
  if (err) {
    whole("hosts not checked: " + err.message());
    return rep;
  }

  const int forks = std::min<int>(static_cast<int>(targets.size()), kMaxForks);
  // Ansible's own settings, so that no configuration of this host turns on a
  // verbose dump of the inventory's variables; host keys are learnt on first
  // contact and a changed one is refused. The host lists stay out of its
  // environment: the inventory is where Ansible reads the passwords.
  const std::string cmd = Sprintf(
      "cd %s && env -u BUSINESS_MASTERS -u BUSINESS_NODES -u KEEPALIVEDHOST ANSIBLE_VERBOSITY=0 ANSIBLE_DEBUG=0 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 "
      "ANSIBLE_HOST_KEY_CHECKING=1 ANSIBLE_SSH_ARGS='-o ControlMaster=no -o StrictHostKeyChecking=accept-new' "
      "ANSIBLE_LOCAL_TEMP=%s/tmp ANSIBLE_STDOUT_CALLBACK=oneline ANSIBLE_CALLBACKS_ENABLED=tree "
      "ANSIBLE_CALLBACK_TREE_DIR=%s/results "
      "ansible-playbook -i inventory -f %d -T %d check.yml >ansible.out 2>&1",
      ostool::ShellQuote(dir), ostool::ShellQuote(dir), ostool::ShellQuote(dir), forks, limits.timeoutSeconds);
  const double started = realNow();
  auto [runCtx, cancel] = ostool::WithTimeout(ctx, std::chrono::seconds(2 * limits.timeoutSeconds + 30));
  const ostool::ExecResult res =
      ostool::Bash(runCtx, cmd, ostool::InStream::None(), ostool::OutStream::None(), ostool::OutStream::None());
  const bool timedOut = runCtx.Done() && !ctx.Done();
  cancel();

  std::string whyNone;
  if (timedOut) {
    whyNone = Sprintf("Ansible did not finish within %d s", 2 * limits.timeoutSeconds + 30);
  } else if (res.code != 0 && res.code != 2 && res.code != 4) {
    // Ansible's own error, such as an inventory it could not read.
    auto [text, readErr] = filetool::ReadFile(dir + "/ansible.out");
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = trim(std::string_view(text).substr(start, end - start));
      if (!line.empty() && (last.rfind("ERROR!", 0) != 0 || line.rfind("ERROR!", 0) == 0)) last = line;
      start = end + 1;
    }
    whyNone = Sprintf("ansible-playbook exited with status %d%s", res.code,
                      last.empty() ? std::string() : ": " + sshReason(last));
  }
  std::vector<HostResult> results;
  for (const auto& [node, master] : targets) {
    HostResult r = readResult(dir + "/results", *node, master);
    if (r.outcome == HostResult::kNoAnswer && r.reason.empty()) r.reason = whyNone;
    results.push_back(std::move(r));
  }
  rep.findings = Judge(results, limits, started);
  rep.table = HostTable(results, rep.findings);
  return rep;
}

}  // namespace orvex::preflight
