#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/image_list.h"

namespace orvex::cmd {

// What `orvex-installer check [--mod LIST] [--output text|json]` was given. The
// configuration itself is read exactly as for install before RunCheck is called.
struct CheckOptions {
  std::string mod;              // --mod LIST
  bool modGiven = false;        // else MOD, else "k8s,tavira"
  std::string output = "text";  // "text" or "json"
  // The configuration file that was read (empty when none) and its keys that
  // taskrunner::IsKnownKey rejects, as written in the file.
  std::string configFile;
  std::vector<std::string> unknownFileKeys;
  // The default configuration file that exists but was not read, and why: a
  // failing finding, since the run would go on with the defaults.
  std::string brokenConfigFile;
  std::string brokenConfigWhy;
  // The gate before an install: the tasks' own pre-check failures and unknown names
  // are left to the install manager, which reports them before anything changes,
  // and unfilled placeholders are warnings (the run leaves them as they are).
  bool preflight = false;
  // Package-relative paths: when set, integrity verifies and reports only these
  // (the "no SHA256SUMS" warning stays); unset, the whole package.
  std::optional<std::set<std::string>> integrityScope;
  // --key PUB.pem: SHA256SUMS.sig must be its Ed25519 signature of SHA256SUMS.
  std::string key;
  // --hosts: every master and node checked through Ansible (the gate does it for
  // k8s while HOST_CHECK_ENABLED is on).
  bool hosts = false;
  // --cluster: whether the cluster answers the package's kubectl, read-only. The
  // gate asks it for a task that needs the cluster, unless k8s runs first (it
  // makes the cluster) or the install is a dry run (which asks the cluster nothing).
  bool cluster = false;
  bool dryRun = false;
  // The image list as the command reads it, so that the gate's reading is the run's
  // too; none: the check reads the list itself.
  types::ImageCache* images = nullptr;
};

struct Finding {
  std::string level;  // "fail" or "warn"
  std::string task;   // empty for findings of no task (unknown file keys, integrity)
  std::string check;  // "config", "task", "file", "placeholder", "image", "integrity"
  std::string file;   // relative to the package root, or the configuration file; may be empty
  int line = 0;       // 0 when no line applies
  std::string message;
  std::string host{};  // the cluster host of a host finding, as the host lists name it
};

struct CheckReport {
  std::vector<Finding> findings;
  std::vector<std::string> hostTable;  // one line per checked host, after a header
  int files = 0;  // distinct files looked at
  bool signatureVerified = false;  // with CheckOptions::key
  long long ms = 0;
  int failed() const;
  int warnings() const;
};

// The findings for the selected tasks against the package the program runs from
// (pathtool). Writes nothing, changes no configuration, and starts no process but
// the read-only questions of --hosts and --cluster (and the gate's).
CheckReport Check(const CheckOptions& opts, const taskrunner::Config& cfg);

// Runs Check and reports: one console line per finding and a summary line, or
// with --output json one JSON document on standard output and nothing else there.
// Returns the exit status: 1 when any check failed, else 0.
int RunCheck(const CheckOptions& opts, taskrunner::Config& cfg);

// The gate of every install command: Check for the install's own tasks. A failing
// finding ends the run before anything changes: the findings as check prints them,
// then a "preflight:" line; returns 1. Warnings alone print one "preflight:" line; a
// clean gate prints nothing. Returns 0 when the install may go on.
int RunPreflight(CheckOptions opts, taskrunner::Config& cfg);

// The finding's text for a configuration file that exists but was not read.
std::string BrokenConfigMessage(const std::string& why);

// With --skip-check, what the gate still does for a configuration file that
// exists but was not read: prints its failure and a "preflight:" line, returns 1.
int RefuseBrokenConfig(const CheckOptions& facts);

// With --skip-check, what the gate still does for --key: SHA256SUMS.sig must
// verify with `key`. Prints the failures and a "preflight:" line and returns 1
// when it does not, else prints nothing and returns 0.
int RunSignatureCheck(const std::string& key);

}  // namespace orvex::cmd
