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
#include "host/tar_gz.h"

namespace orvex::cmd {
namespace {

constexpr int kKubeSeconds = 10;

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string humanSize(long long bytes) {
  if (bytes < 1024) return Sprintf("%d bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024));
}

}  // namespace

int RunSupportBundle(const BundleOptions& opts, taskrunner::Config& cfg) {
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
  if (Error err = tar.Create(path)) {
    output::Errorln("support bundle not written: ", err);
    return 1;
  }
  std::string top = path.substr(path.rfind('/') + 1);
  for (std::string_view ext : {".tar.gz", ".tgz"}) {
    if (top.ends_with(ext) && top.size() > ext.size()) top.resize(top.size() - ext.size());
  }
  top = SafeName(top);

  BundleArchive b(top, SecretForms(ConfigSecretValues(cfg)));
  const std::string dir = manager::RecordDir();
  AddRuns(b, cfg, dir);
  struct stat self {};
  (void)::stat(path.c_str(), &self);
  AddLogs(b, self);
  b.Add("check.json", CheckJson(opts, cfg));

  std::string why;
  const ClusterReader live = BoundedReader(kKubeSeconds);
  const bool answered = AddCluster(b, cfg, live, why);
  if (!answered) b.Note("cluster: nothing collected, the cluster did not answer: " + why);
  // A cluster that did not answer is not asked again for the status.
  const ClusterReader down = [&why](const std::string&) {
    ostool::StringResult r;
    r.code = 1;
    r.errOut = why;
    r.err = Error(why);
    return r;
  };
  {
    output::StdoutToStderr aside;
    b.Add("status.json", StatusJson(Status(cfg, dir, answered ? live : down)));
  }

  if (Error err = b.Write(tar, std::chrono::system_clock::to_time_t(now))) {
    output::Errorln("support bundle not written: ", err);
    return 1;
  }
  for (const std::string& n : b.Notes()) output::Warnln(n);
  struct stat st {};
  const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  output::Infoln(Sprintf("support bundle: %s (%s)", path, humanSize(size)));
  return 0;
}

}  // namespace orvex::cmd
