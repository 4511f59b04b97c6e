#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "host/error.h"

namespace orvex::common {

using taskrunner::ConfigMap;

// The kubectl prefix with its trailing blank: "/usr/local/bin/kubectl " until
// SetupKubeCmd sees a non-empty KUBECONFIG, then "kubectl --kubeconfig=<path> ".
const std::string& KubeCmd();
// Runs once at start-up; later calls change nothing.
void SetupKubeCmd(const taskrunner::Config& cfg);
// Forgets the set-up (tests).
void ResetKubeCmd();

// "<TmpPath>/dry-run.sh".
std::string DryRunScript();
// Appends one command line to the dry-run script, exactly as it would have run,
// written by the program itself; the script is readable by its owner only.
// A failed append is not reported.
void RecordDryRun(std::string_view line);

// Renders a manifest template and applies it with kubectl (or records the line).
Error LoadYAML(const std::string& filename, ConfigMap& replace);
// Renders an SQL template and feeds it to the mysql client in db-mysql-0.
Error LoadSQL(const std::string& filename, ConfigMap& replace);
// Uninstalls, copies the chart, renders the values template and runs helm install.
Error LoadChart(const std::string& releaseName, const std::string& ns, const std::string& valuesFile,
                const std::string& chartFile, ConfigMap& replace);

}  // namespace orvex::common
