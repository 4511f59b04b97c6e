/*
 * Collects diagnostics into one tar.gz. RunSupportBundle creates the output file first, adds local
 * runs, logs and check results, then what the cluster answers, and reports success only once
 * Finish has gone well. One deadline, taken on entry, is shared by the cluster steps through a
 * reader that wraps each command. A silent cluster does not fail the bundle: it leaves a note, and
 * the status member gets a reader that repeats the reason.
 */
#include "cmd/support_bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "cmd/bundle_archive.h"
#include "cmd/bundle_masking.h"
#include "cmd/bundle_members.h"
#include "cmd/secret_forms.h"
#include "cmd/status.h"
#include "core/run_store.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/shell.h"
#include "host/tar_gz.h"

namespace orvex::cmd {
namespace {

constexpr int kKubeSeconds = 10;

using SteadyClock = std::chrono::steady_clock;

// Each call bounded by kKubeSeconds and by what is left of the bundle's time; once
// that is spent, nothing more is asked.
ClusterReader deadlineReader(SteadyClock::time_point deadline, int totalSeconds) {
  return [deadline, totalSeconds](const std::string& cmd) {
    const auto left = deadline - SteadyClock::now();
    const std::string spent = Sprintf("not collected within the bundle's %d s (--timeout)", totalSeconds);
    ostool::StringResult r;
    if (left <= SteadyClock::duration::zero()) {
      r.errOut = spent;
      r.err = Error(spent);
      return r;
    }
    // With 4 s left the call gets 4 s and a timeout names the bundle's bound; with 25 s left it
    // gets 10 s and the per-call message.
    const bool lastCall = left < std::chrono::seconds(kKubeSeconds);
    auto [ctx, cancel] = ostool::WithTimeout(
        ostool::Context::Background(),
        lastCall ? std::chrono::duration_cast<std::chrono::milliseconds>(left) : std::chrono::seconds(kKubeSeconds));
    r = ostool::BashString(ctx, cmd);
    // Both tests are needed: a command that failed by itself in time keeps its own error, and one
    // that succeeded keeps its output.
    if (r.code != 0 && ctx.Done()) {
      // Ended by the deadline: whatever it printed so far is no answer.
      r.errOut = lastCall ? spent : Sprintf("no answer within %d s", kKubeSeconds);
      r.err = Error(r.errOut);
    }
    cancel();
    return r;
  };
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Steps by 1024: 1023 stays "1023 bytes", 1536 gives "1.5 KiB".
std::string humanSize(long long bytes) {
  if (bytes < 1024) return Sprintf("%d bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

}  // namespace

int RunSupportBundle(const BundleOptions& opts, taskrunner::Config& cfg) {
  // Local members use up this time too. The steady clock keeps the bound unaffected by changes to
  // the wall clock, which serves only for names and times.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(opts.timeoutSeconds);
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = utcStamp(now);
  std::string path = opts.output;
  if (path.empty()) {
    const std::string base = pathtool::Abs();
    if (base.empty()) {
      output::Errorln("support bundle: the program's directory is unknown; name the file with --output");
      return 1;
    }
    if (::mkdir((base + "/logs").c_str(), 0700) != 0 && errno != EEXIST) {
      output::Errorln(filetool::SysError("mkdir", base + "/logs", errno));
      return 1;
    }
    path = base + "/logs/support-" + stamp + ".tar.gz";
  }
  // Made first: a file that cannot be made costs no cluster call.
  ostool::TarGzWriter tar;
  Error created = tar.Create(path);
  // Two bundles within one second: the later one takes the next free number.
  struct stat taken {};
  // Only a default name that lstat finds taken is renumbered; any other failure, or a taken
  // --output name, ends in the error below.
  for (int n = 2; created && opts.output.empty() && ::lstat(path.c_str(), &taken) == 0 && n < 1000; ++n) {
    path = pathtool::Abs() + "/logs/support-" + stamp + "-" + std::to_string(n) + ".tar.gz";
    created = tar.Create(path);
  }
  if (created) {
    output::Errorln("support bundle not written: ", created);
    return 1;
  }
  // "/tmp/case.tar.gz" gives "case". Without a slash rfind returns npos, and adding 1 wraps to 0,
  // so the whole name is used.
  std::string top = path.substr(path.rfind('/') + 1);
  for (std::string_view ext : {".tar.gz", ".tgz"}) {
    if (top.ends_with(ext) && top.size() > ext.size()) top.resize(top.size() - ext.size());
  }
  top = SafeName(top);

  BundleArchive b(top, SecretForms(ConfigSecretValues(cfg)), tar, std::chrono::system_clock::to_time_t(now));
  const std::string dir = manager::RecordDir();
  AddRuns(b, cfg, dir);
  // The default path lies in the logs directory, so AddLogs is given the archive's own file
  // status; it stays zeroed if stat fails.
  struct stat self {};
  (void)::stat(path.c_str(), &self);
  AddLogs(b, self);
  b.Add("check.json", CheckJson(opts, cfg));
  AddRunCheck(b, opts, cfg, dir);

  std::string why;
  const ClusterReader live = deadlineReader(deadline, opts.timeoutSeconds);
  AddHost(b, cfg, live);
  const bool answered = AddCluster(b, cfg, opts.kubectl, live, why, deadline);
  if (!answered) b.Note("cluster: nothing collected, the cluster did not answer: " + why);
  if (answered) AddReleaseValues(b, live, dir, deadline);
  // A cluster that did not answer is not asked again for the status.
  const ClusterReader down = [&why](const std::string&) {
    ostool::StringResult r;
    r.code = 1;
    r.errOut = why;
    r.err = Error(why);
    return r;
  };
  {
    // The block ends the redirection before the closing lines are printed.
    output::StdoutToStderr aside;
    b.Add("status.json", StatusJson(Status(cfg, dir, answered ? live : down, opts.kubectl)));
  }

  if (Error err = b.Finish()) {
    output::Errorln("support bundle not written: ", err);
    return 1;
  }
  for (const std::string& n : b.Notes()) output::Warnln(n);
  struct stat st {};
  // A failed stat shows as "0 bytes" and does not change the exit status.
  const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  output::Infoln(Sprintf("support bundle: %s (%s)", path, humanSize(size)));
  return 0;
}

}  // namespace orvex::cmd
