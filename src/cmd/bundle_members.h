#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "cmd/bundle_archive.h"
#include "cmd/status_cluster.h"
#include "cmd/support_bundle.h"
#include "core/config.h"

// What goes into the support bundle: the newest runs with their transcripts and
// rendered files, the logs, check's report and the cluster's state.
namespace orvex::cmd {

// How many of the newest runs the bundle holds.
inline constexpr std::size_t kBundleRuns = 10;

// What RunCheck writes on standard output, taken from a memory file put in its
// place for the call.
std::string CheckJson(const BundleOptions& bopts, taskrunner::Config& cfg);

// check's report on the newest run's configuration as its record keeps it (its
// tasks, and every value it did not take from a default, secrets aside, which
// the record does not hold): "check-of-run-<id>.json". Nothing when no run is
// recorded or the newest holds no configuration.
void AddRunCheck(BundleArchive& b, const BundleOptions& bopts, const taskrunner::Config& cfg, const std::string& dir);

// version.txt with the newest runs, and each run's record, transcript and rendered
// files; a run whose secrets have changed since keeps only its record. `dir`: the
// records' directory.
void AddRuns(BundleArchive& b, const taskrunner::Config& cfg, const std::string& dir);

// The program's logs, rotated ones uncompressed; `self`: the archive being
// written, should it lie among them.
void AddLogs(BundleArchive& b, const struct stat& self);

// host.txt, the facts of this host that support asks first (OS release, kernel,
// CPUs, memory, free space under DATA_PATH, the versions of the tools the run
// uses, each asked through `read`), and the package's image list.
void AddHost(BundleArchive& b, const taskrunner::Config& cfg, const ClusterReader& read);

// The values of each Helm release that the kept runs installed (helm get values),
// as cluster/helm/<namespace>/<release>-values.yaml; masked like every member.
void AddReleaseValues(BundleArchive& b, const ClusterReader& read, const std::string& dir,
                      std::chrono::steady_clock::time_point deadline);

// The cluster's state: nodes, then each platform namespace and its pods not ready.
// False when the cluster did not answer; `why` then holds kubectl's message. A
// member whose call failed once `deadline` had passed is named as not collected in time.
// `kubectl`: the prefix the command started with.
bool AddCluster(BundleArchive& b, const taskrunner::Config& cfg, const std::string& kubectl,
                const ClusterReader& read, std::string& why, std::chrono::steady_clock::time_point deadline);

}  // namespace orvex::cmd
