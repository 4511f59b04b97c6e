#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/command_runner.h"
#include "core/config.h"
#include "core/run.h"
#include "host/context.h"
#include "host/error.h"
#include "host/shell.h"

namespace orvex::common {

using taskrunner::ConfigMap;

// The kubectl prefix with its trailing blank that a run started with this
// configuration names: "/usr/local/bin/kubectl ", or "kubectl --kubeconfig=<path> "
// when KUBECONFIG is set. The command tree takes it once, at start-up, into the run.
std::string KubeCmdFor(const taskrunner::Config& cfg);

// Links the package's kubectl, docker and helm into /usr/local/bin ("ln -sf" on the
// terminal, outcome ignored). A tool missing from the package is not linked: the
// installed one stays, and a warning line names the missing file.
void LinkPackageTools(const taskrunner::Run& run, const std::array<const char*, 3>& tools);

// Which kubectl a command names: the package's (the run's, "/usr/local/bin/kubectl "
// or with --kubeconfig), or the one on the search path with KUBECONFIG from the
// environment. The dry-run script always records the package's; the live runs of
// the database and cache tasks use the search path's.
enum class Kubectl { Package, SearchPath };

// "<kubectl> apply -f <file>", the file quoted for the shell.
std::string KubeApply(const taskrunner::Run& run, const std::string& file, Kubectl kubectl = Kubectl::Package);

// The mysql client in db-mysql-0, run through `kubectl` ("kubectl " or the run's),
// reading its password from the first line of its input so that the password
// stands in no argument list on this host or in the pod:
// "<kubectl>exec -i db-mysql-0 -n<ns> -- sh -c 'IFS= read -r MYSQL_PWD && export
// MYSQL_PWD && exec mysql <args>'". What follows the first line goes to mysql.
std::string MysqlInPod(std::string_view kubectl, const std::string& ns, std::string_view args);

// Renders a manifest template and hands its apply with kubectl to the runner.
Error LoadYAML(const taskrunner::Run& run, const std::string& filename, ConfigMap& replace);

// The hints under a failed apply of a manifest: the rendered file, its template
// and the server-side dry run, through the run's kubectl, that tells what the
// cluster refuses.
Error& ManifestHints(Error& err, const taskrunner::Run& run, const std::string& rendered, const std::string& from);

// The database SQL scripts are loaded into: the namespace of its pod and the
// root password. The task hands it over; the template values may not hold it.
struct Database {
  std::string ns;
  std::string password;
};
Database DatabaseOf(const taskrunner::Config& cfg);

// Renders an SQL template and feeds it to the mysql client in the database's pod.
Error LoadSQL(const taskrunner::Run& run, const Database& db, const std::string& filename, ConfigMap& replace);
// Renders the values template, then uninstalls, copies the chart and runs helm install.
Error LoadChart(const taskrunner::Run& run, const std::string& releaseName, const std::string& ns,
                const std::string& valuesFile, const std::string& chartFile, ConfigMap& replace);

}  // namespace orvex::common
