/*
 * Installs the image registry from a Helm chart, after working out the address it will be reached
 * at. RunTask completes the host name and external URL in the configuration before it builds the
 * file list, because the list derives the certificate name from that URL. ConfigProblems runs the
 * same completion on an overlay, to report an address without a host. Other code picks the files
 * by position, so the values template must stay first and the chart second.
 */
#include "installers/platform/harbor_installer.h"

#include <fmt/printf.h>

#include "core/config_keys.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {
namespace {

// An exact match: any other value, the empty one included, gets the node-port address.
bool ingressMode(const taskrunner::Config& cfg) { return cfg.Get(keyname::kHarborExposeType) == "ingress"; }

constexpr const char* kHarborValuesFile = "harbor.yml";
constexpr const char* kHarborChart = "harbor-helm-1.3.6.chart";

std::vector<taskrunner::PackageFile> harborFiles(const taskrunner::Config& cfg) {
  // Both halves are needed: with just the certificate or just the key, the secret name stays
  // empty.
  const bool tls = !cfg.Get(keyname::kHarborTlsCaCrt).empty() && !cfg.Get(keyname::kHarborTlsCaKey).empty();
  return {{taskrunner::FileKind::Values, kHarborValuesFile,
           {{"HARBOR_NODEPORT", kHarborNodePort},
            {"HARBOR_NODEPORT_INSECURITY", kHarborNodePortInsecurity},
            {"HARBOR_NODEPORT_NOTARY", kHarborNodePortNotary},
            {"HARBOR_TLS_COMMON_NAME", harborTLSCommonName(cfg.Get(keyname::kHarborExternalUrl))},
            {"HARBOR_TLS_SECRET", tls ? "harbor-tls" : ""}}},
          {taskrunner::FileKind::Chart, kHarborChart}};
}

}  // namespace

std::vector<taskrunner::TaskKey> HarborInstaller::Keys(const taskrunner::Config&) const {
  using taskrunner::KeyRule;
  return {{keyname::kHarborEnabled, KeyRule::Gate, std::nullopt, "harbor install is not enabled, skip ..."},
          {keyname::kHarborNamespace, KeyRule::NotEmpty, "harbor-system"}};
}

std::vector<std::string> HarborInstaller::ConfigProblems(const taskrunner::Config& cfg) const {
  // The completion writes to the overlay, so the caller's configuration is unchanged by this
  // check.
  taskrunner::OverlayConfig after(cfg);
  (void)completeHarborAddress(after);
  const std::string url = after.Get(keyname::kHarborExternalUrl);
  if (!harborTLSCommonName(url).empty()) return {};
  return {fmt::sprintf("HARBOR_EXTERNAL_URL would be \"%s\", which names no host (K8S_VIP is empty)", url)};
}

Error completeHarborAddress(taskrunner::Config& cfg) {
  // The host name comes first because the ingress URL below is built from it. Values already set
  // are kept, so running this again on a completed configuration changes nothing.
  if (ingressMode(cfg) && cfg.Get(keyname::kHarborHostname).empty()) {
    if (Error err = cfg.Set(keyname::kHarborHostname, taskrunner::kRegistryFallbackHost)) return err;
  }
  if (cfg.Get(keyname::kHarborExternalUrl).empty()) {
    std::string url = ingressMode(cfg) ? fmt::sprintf("https://%s", cfg.Get(keyname::kHarborHostname))
                                       : fmt::sprintf("https://%s:%s", cfg.Get(keyname::kK8sVip), kHarborNodePort);
    if (Error err = cfg.Set(keyname::kHarborExternalUrl, url)) return err;
  }
  return {};
}

std::string harborTLSCommonName(std::string_view externalURL) {
  constexpr std::string_view kScheme = "https://";
  if (externalURL.starts_with(kScheme)) externalURL.remove_prefix(kScheme.size());
  return std::string(externalURL.substr(0, externalURL.find(':')));
}

taskrunner::ConfigMap harborValues(const taskrunner::Config& cfg) {
  return taskrunner::BaseMap(cfg, harborFiles(cfg).front());
}

std::vector<taskrunner::PackageFile> HarborInstaller::Files(const taskrunner::Config& cfg) const {
  return harborFiles(cfg);
}

Error HarborInstaller::RunTask(taskrunner::Run& run) {
  if (Error err = completeHarborAddress(run.cfg)) return err;
  // Read through the key table, which carries the default "harbor-system".
  const std::string ns = taskrunner::TaskKeyValue(run.cfg, Keys(run.cfg), keyname::kHarborNamespace);
  // Whether an installed registry may be replaced was settled before the run began.
  output::Warnln("Try to install harbor, old data if exist will lost...");
  const std::vector<taskrunner::PackageFile> files = harborFiles(run.cfg);
  taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, files[0]);
  return common::LoadChart(run, "harbor", ns, files[0].name, files[1].name, replace);
}

}  // namespace orvex::installer
