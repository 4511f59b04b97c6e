#include "cmd/status.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/status_records.h"
#include "core/run_store.h"
#include "host/error.h"
#include "host/filetool.h"
#include "host/output.h"
#include "installers/platform/tavira_installer.h"

namespace orvex::cmd {

StatusReport Status(const taskrunner::Config& cfg, const std::string& dir, const ClusterReader& read,
                    const std::string& kubectl) {
  std::vector<std::string> skipped;
  std::vector<RecordEntry> records = LoadRecords(dir, skipped);
  for (const std::string& s : skipped) output::Warnln(s);
  std::vector<std::pair<std::string, std::string>> known = {{"k8s", "k8s"}, {"tavira", "tavira"}};
  for (const std::string& c : installer::taviraComponents(cfg)) known.emplace_back("tavira", c);
  StatusReport report;
  report.components = ComponentsFromRecords(records, known);
  AskCluster(report, read, kubectl);
  return report;
}

int RunStatus(const std::string& output, const taskrunner::Config& cfg, const std::string& kubectl) {
  if (output != "text" && output != "json") {
    output::Errorln(Sprintf("unknown output format \"%s\": use text or json", output));
    return 1;
  }
  // With JSON, standard output carries the document alone.
  output::StdoutToStderr aside(output == "json");
  const std::string dir = manager::RecordDir();
  StatusReport report = Status(cfg, dir, BoundedReader(10), kubectl);
  // No records because they cannot be read is no answer, unlike no records at all.
  Error recordsErr = manager::CheckRecordDirForReading(dir);
  if (!recordsErr) recordsErr = manager::ListRecords(dir).second;
  aside.Restore();
  if (output == "json") {
    (void)filetool::WriteAll(STDOUT_FILENO, StatusJson(report), "stdout");
  } else {
    std::string text;
    for (const std::string& line : StatusText(report)) text += line + "\n";
    (void)filetool::WriteAll(STDOUT_FILENO, text, "stdout");
  }
  if (!report.clusterError.empty()) output::Errorln("status: the cluster cannot be asked: ", report.clusterError);
  if (recordsErr) {
    output::Errorln("status: the run records cannot be read: ", recordsErr);
    return std::max(1, report.ExitStatus());
  }
  return report.ExitStatus();
}

}  // namespace orvex::cmd
