// How check and the install gate report: console lines, the JSON document, the
// summary and the preflight verdict.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "cmd/check.h"
#include "cmd/checker.h"
#include "cmd/integrity.h"
#include "host/error.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

std::string consoleLine(const Finding& f) {
  std::string line;
  if (!f.task.empty()) line += f.task + ": ";
  if (!f.host.empty()) line += f.host + ": ";
  if (!f.file.empty()) line += f.line > 0 ? Sprintf("%s:%d: ", f.file, f.line) : f.file + ": ";
  // Names come from the package and the configuration: no control character reaches the terminal raw.
  return EscapeControl(line + f.message);
}

void printFindings(const CheckReport& report) {
  for (const Finding& f : report.findings) {
    if (f.level == "fail") {
      output::Errorln(consoleLine(f));
    } else {
      output::Warnln(consoleLine(f));
    }
  }
  for (const std::string& line : report.hostTable) output::Infoln(EscapeControl(line));
}

}  // namespace

int CheckReport::failed() const {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.level == "fail"; }));
}
int CheckReport::warnings() const { return static_cast<int>(findings.size()) - failed(); }

int RunCheck(const CheckOptions& opts, taskrunner::Config& cfg) {
  if (opts.output != "text" && opts.output != "json") {
    output::Errorln(Sprintf("unknown output format \"%s\": use text or json", opts.output));
    return 1;
  }
  const bool json = opts.output == "json";

  // With JSON, standard output carries the document alone: whatever the checks
  // print on the way (a warning about the image list, log records) goes to
  // standard error.
  output::StdoutToStderr aside(json);
  const CheckRun run = RunChecks(opts, cfg);
  const CheckReport& report = run.report;
  aside.Restore();
  if (json) {
    nlohmann::json doc = {{"ok", report.failed() == 0},
                          {"findings", nlohmann::json::array()},
                          {"files", report.files},
                          {"ms", report.ms}};
    for (const Finding& f : report.findings) {
      doc["findings"].push_back({{"level", f.level},
                                 {"task", f.task},
                                 {"check", f.check},
                                 {"file", f.file},
                                 {"line", f.line},
                                 {"message", f.message}});
      if (!f.host.empty()) doc["findings"].back()["host"] = f.host;
    }
    (void)filetool::WriteAll(STDOUT_FILENO,
                             doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "stdout");
  } else {
    printFindings(report);
    for (const std::string& note : run.notes) output::Infoln(note);
    output::Infoln(Sprintf("check: %d failed, %d warnings, %d files checked in %d ms", report.failed(),
                           report.warnings(), report.files, report.ms));
  }
  return report.failed() > 0 ? 1 : 0;
}

int RunPreflight(CheckOptions opts, taskrunner::Config& cfg) {
  opts.preflight = true;
  opts.output = "text";
  const CheckReport report = Check(opts, cfg);
  if (const int failed = report.failed(); failed > 0) {
    printFindings(report);
    output::Errorln(Sprintf(
        "preflight: %d failed; nothing was changed (see 'orvex-installer check', or install anyway with --skip-check)",
        failed));
    return 1;
  }
  if (const int warnings = report.warnings(); warnings > 0) {
    output::Warnln(Sprintf("preflight: %d warnings (see 'orvex-installer check')", warnings));
  }
  return 0;
}

int RunSignatureCheck(const std::string& key) {
  IntegrityOptions o;
  o.root = pathtool::Clean(pathtool::Abs() + "/..");
  o.scope.emplace();  // the signature alone: --skip-check skips the files
  o.key = key;
  CheckReport report;
  for (Finding& f : CheckIntegrity(o).findings) {
    if (f.level == "fail") report.findings.push_back(std::move(f));
  }
  if (report.findings.empty()) return 0;
  printFindings(report);
  output::Errorln(Sprintf("preflight: the package's signature was not verified with %s; nothing was changed",
                          EscapeControl(key)));
  return 1;
}

}  // namespace orvex::cmd
