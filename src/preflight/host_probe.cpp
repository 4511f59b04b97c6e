/*
 * Provides both ends of the host probe: ProbeScript builds the shell script that prints one
 * key=value line per fact, and ParseFacts reads that output back. The key names are the contract
 * between them, so a key has to be changed in both. A fact that is absent or does not parse leaves
 * its field at the default.
 */
#include "preflight/host_probe.h"

#include <cstdlib>

#include "host/quoting.h"
#include "preflight/host_text.h"

namespace orvex::preflight {
namespace {

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // False only when blanks end the text, which would otherwise add an empty word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Four hex digits at most keep the result within 65535: "192B" is 1*4096 + 9*256 + 2*16 + 11 =
// 6443. On failure the output is left as it was.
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

}  // namespace

HostFacts ParseFacts(std::string_view out) {
  HostFacts f;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = out.size();
    const std::string line = Trim(out.substr(start, end - start));
    start = end + 1;
    // Splits at the first "=", so a value may contain more of them. Lines without one, such as
    // stray output, are passed over.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = Trim(std::string_view(line).substr(eq + 1));
    long long n = 0;
    // A number that does not parse makes the condition false; no later branch has the same key, so
    // the field stays unset.
    if (key == "uid" && ParseDecimal(value, n)) {
      f.uid = static_cast<int>(n);
    } else if (key == "os_id") {
      f.osID = value;
    } else if (key == "os_like") {
      f.osLike = value;
    } else if (key == "os_version") {
      f.osVersion = value;
    } else if (key == "name") {
      f.name = value;
    } else if (key == "cpus" && ParseDecimal(value, n)) {
      f.cpus = static_cast<long>(n);
    } else if (key == "mem_kib" && ParseDecimal(value, n)) {
      f.memKiB = n;
    } else if (key == "swap_kib" && ParseDecimal(value, n)) {
      f.swapKiB = n;
    } else if (key == "disk_kib" && ParseDecimal(value, n)) {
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
      // The whole value must be a number: a date command that leaves letters in place of the
      // nanoseconds gives no time. An empty value reads as 0 and is dropped by t > 0.
      if (endp && *endp == '\0' && t > 0) f.time = t;
    }
  }
  return f;
}

// The ID variables are cleared first, so that inherited ones do not pass for the host's when
// os-release cannot be read. The data path is quoted for the shell, then shortened until a
// directory exists, as df needs one: /data/x may become /data or /. The swap sum prints 0 when no
// swap is listed. In the kernel's TCP tables the state 0A means listening, and the hex port
// follows the colon of the local address, the form parseHexPort takes.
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

}  // namespace orvex::preflight
