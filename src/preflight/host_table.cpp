/*
 * Lays the judged results out as aligned text: each row walks the same kHostChecks list as the
 * header, so marks and names line up. A mark comes first from the findings whose host and check
 * both match; only when there are none does the host's outcome decide.
 */
#include "preflight/host_table.h"

#include <algorithm>
#include <string_view>

#include "preflight/host_text.h"

namespace orvex::preflight {
namespace {

std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

}  // namespace

std::vector<std::string> HostTable(const std::vector<HostResult>& results, const std::vector<HostFinding>& findings) {
  size_t width = 4;
  for (const HostResult& r : results) width = std::max(width, r.host.size());
  std::vector<std::string> lines;
  std::string header = pad("host", width) + "  " + pad("role", 6) + " ";
  // Four is the length of "FAIL" and "warn", the longest marks, so a shorter check name still
  // leaves room for them.
  for (const char* c : kHostChecks) header += " " + pad(c, std::max<size_t>(4, std::string_view(c).size()));
  lines.push_back(Trim(header));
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
      // One failure outweighs any number of warnings for the same check.
      if (failed) {
        mark = "FAIL";
      } else if (warned) {
        mark = "warn";
      } else if (!ran && std::string_view(c) != "ssh") {
        mark = "-";
      }
      line += " " + pad(mark, std::max<size_t>(4, std::string_view(c).size()));
    }
    lines.push_back(Trim(line));
  }
  return lines;
}

}  // namespace orvex::preflight
