#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/run_record.h"

// `uninstall`: takes platform components off the cluster and keeps their data
// unless purging it is confirmed in so many words.
namespace orvex::cmd {

struct UninstallOptions {
  std::vector<std::string> tasks;  // MOD, else tavira, when empty
  bool dryRun = false;
  bool yes = false;
  bool noBackup = false;
  bool purgeData = false;
  std::string confirmPurge;  // the namespaces, comma-separated, as --confirm-purge names them
  bool resume = false;
  // The kubectl prefix the command started with (common::KubeCmdFor).
  std::string kubectl;
};

// One claim of an affected namespace and the volume bound to it.
struct Claim {
  std::string ns;
  std::string name;
  std::string volume;  // empty when the claim is not bound
};

// The claims of a `kubectl get pvc -o json` list.
std::vector<Claim> ClaimsOf(const std::string& pvcList, const std::string& ns);

// What the uninstall of one component deletes: the objects its install applied
// (namespaces, claims and volumes only when purging) and its Helm releases.
struct Removal {
  std::string component;
  std::string parent;
  std::vector<manager::AppliedObject> objects;  // in delete order
  std::vector<std::pair<std::string, std::string>> releases;  // (release, namespace)
  std::vector<manager::AppliedObject> kept;  // namespaces and claims left in place
};

// The removal of a component whose install applied `applied` (in apply order):
// objects in reverse order, data-holding kinds kept unless `purge`.
Removal RemovalOf(const std::string& component, const std::string& parent,
                  const std::vector<manager::Applied>& applied, bool purge);

// Returns the exit status: 0 removed (or, in a dry run, planned), 1 refused or
// failed; nothing is deleted unless every volume was kept and every backup made.
int RunUninstall(const UninstallOptions& opts, taskrunner::Config& cfg, const std::vector<std::string>& argv);

}  // namespace orvex::cmd
