#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/taskrunner.h"
#include "host/context.h"
#include "host/error.h"
#include "host/serve.h"
#include "host/shell.h"

namespace orvex::installer {

// Opens each TCP port permanently in the public zone, in the order given, then
// reloads the firewall once. Quiet, and the outcomes are ignored: a host without
// firewall-cmd just goes on.
void openFirewallPorts(const taskrunner::Run& run, std::initializer_list<int> ports);

// Applies one component's manifest and says "<component> [OK]" or why it failed.
// A failure is returned when it is `fatal` to the task; otherwise it is recorded
// as a failure the run went on after, and no error is returned.
Error applyComponent(const taskrunner::Run& run, std::string_view component, const std::string& manifest,
                     taskrunner::ConfigMap& replace, bool fatal);

// Loads a task's files in the order given. A manifest that fails ends the task
// with its error; a SQL script that fails does not: its service comes up without
// that data, and the failure's own lines say so.
Error loadInOrder(taskrunner::Run& run, const std::vector<taskrunner::PackageFile>& files);

// The database pod's login check with the configured password, which the check
// reads from an owner-only file (see common::MysqlInPod). Its echo is
// "kubectl exec db-mysql-0 -n<ns> -- mysql <args> -p******".
std::pair<ostool::Command, Error> mysqlLoginCheck(const taskrunner::Config& cfg, std::string_view args);

// A wait of the database task for `what`, with the database pod's description and
// log, through the run's kubectl, as the next steps when it fails.
ostool::WaitAbout mysqlWait(const taskrunner::Run& run, std::string what);

}  // namespace orvex::installer
