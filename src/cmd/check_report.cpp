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

// Anything that is not "fail" prints as a warning, the same split that failed() and warnings()
// count by, so the printed lines agree with the summary.
void printFindings(const CheckReport& report) {
  for (const Finding& f : report.findings) {
    if (f.level == "fail") {
      output::Errorln(consoleLine(f));
    } else {
      output::Warnln(consoleLine(f));
    }
  }
  // Escaped here because these lines do not pass through consoleLine().
  for (const std::string& line : report.hostTable) output::Infoln(EscapeControl(line));
}

std::string count(int n, const char* one) { return Sprintf("%d %s%s", n, one, n == 1 ? "" : "s"); }

// The warnings in a few words each, for one line: the placeholders of a file
// counted together, at most three named and the rest counted.
std::string warningNames(const CheckReport& report) {
  struct Named {
    std::string text;         // the warning's words, or the file of its placeholders
    // 0 marks an ordinary warning. The lookup below tests this too, so a warning whose text
    // happens to equal a file name is not taken for that file's entry.
    int placeholders = 0;     // > 0: a file's unfilled placeholders
  };
  std::vector<Named> names;
  for (const Finding& f : report.findings) {
    if (f.level != "warn") continue;
    if (f.check == "placeholder") {
      auto it = std::find_if(names.begin(), names.end(),
                             [&](const Named& n) { return n.placeholders > 0 && n.text == f.file; });
      // insert() returns an iterator that is valid even when the vector has grown, so the
      // increment below can use it.
      if (it == names.end()) it = names.insert(names.end(), Named{f.file, 0});
      ++it->placeholders;
      continue;
    }
    // Keeps the words before the first ": "; without one, find() gives npos and the whole message
    // stays.
    std::string text = f.message.substr(0, f.message.find(": "));
    if (!f.task.empty()) {
      text = f.task + ": " + text;
    } else if (!f.file.empty()) {
      text = f.file + ": " + text;
    }
    names.push_back({std::move(text), 0});
  }
  std::string line;
  // Entries are limited, not findings: four placeholders in one file and four other warnings make
  // five entries, so three are named and the line ends with "and 2 more".
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const Named& n = names[i];
    line += i ? "; " : "";
    line += n.placeholders > 0 ? Sprintf("%s in %s", count(n.placeholders, "unfilled placeholder"), n.text) : n.text;
  }
  if (names.size() > shown) line += Sprintf(" and %d more", static_cast<int>(names.size() - shown));
  return EscapeControl(line);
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
  // Has to come before the output below, or the document itself would go to standard error.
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
      // The host key is present only for findings that have one, while task and file are written
      // even when empty.
      if (!f.host.empty()) doc["findings"].back()["host"] = f.host;
    }
    (void)filetool::WriteAll(STDOUT_FILENO,
                             doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", "stdout");
  } else {
    printFindings(report);
    for (const std::string& note : run.notes) output::Infoln(note);
    if (report.signatureVerified) output::Infoln("SHA256SUMS.sig: verified with " + EscapeControl(opts.key));
    output::Infoln(Sprintf("check: %d failed, %s, %d files checked in %d ms", report.failed(),
                           count(report.warnings(), "warning"), report.files, report.ms));
  }
  return report.failed() > 0 ? 1 : 0;
}

// Takes the options by value, so forcing preflight mode and text output leaves the caller's copy
// alone. A failure prints the full findings, warnings included, and returns 1; warnings alone are
// condensed to one line and let the install go on.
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
    output::Warnln(Sprintf("preflight: %s: %s (see 'orvex-installer check')", count(warnings, "warning"),
                           warningNames(report)));
  }
  return 0;
}

std::string BrokenConfigMessage(const std::string& why) {
  return Sprintf("not read: %s; fix it, or move it away to use the environment and defaults", why);
}

int RefuseBrokenConfig(const CheckOptions& facts) {
  CheckReport report;
  report.findings.push_back({"fail", "", "config", facts.brokenConfigFile, 0, BrokenConfigMessage(facts.brokenConfigWhy)});
  printFindings(report);
  output::Errorln("preflight: the configuration file was not read; nothing was changed");
  return 1;
}

int RunSignatureCheck(const std::string& key) {
  IntegrityOptions o;
  o.root = pathtool::PackageRoot();
  o.scope.emplace();  // the signature alone: --skip-check skips the files
  o.key = key;
  CheckReport report;
  // The range-for keeps the temporary report alive until the loop ends, so failures can be moved
  // out of it. Findings of other levels are dropped: a warning neither prints nor refuses the
  // install.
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
