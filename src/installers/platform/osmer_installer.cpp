#include "installers/platform/osmer_installer.h"

#include <fmt/printf.h>

#include <chrono>

#include "core/config_keys.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/base64.h"
#include "host/output.h"
#include "host/shell.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

constexpr const char* kOsmerSql[] = {"osmer.sql", "osmer_tpl.sql", "osmer_exporter.sql", "osmer_metric.sql"};

constexpr const char* kOsmerFixedComponents[] = {
    "osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager", "osmer-operator", "osmer-alert-callback"};

std::string nowUnixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::sprintf("%d", std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

std::string osmerAlertCallbackData(std::string_view protocol, std::string_view domain) {
  // The domain goes in whole, port included: "https" and "a.example:8443" give the scheme https
  // and the target a.example:8443. The alias host name below drops the port.
  return common::Base64Encode(fmt::sprintf(kAlertCallbackDataTemplate, protocol, domain));
}

std::string osmerAliasHostname(const taskrunner::Config& cfg) {
  std::string host = urlDomainHost(cfg);
  // An address in URL_DOMAIN ends in the fallback name, so ALIAS_HOSTNAME still gets a value.
  return reDNS().Match(host) ? host : "no.need.alias";
}

std::vector<std::string> osmerComponents(const taskrunner::Config& cfg) {
  std::vector<std::string> list(std::begin(kOsmerFixedComponents), std::end(kOsmerFixedComponents));
  // Only the exact value "1" adds the two exporters, for eight components in all; an empty value
  // or "true" leaves the six fixed ones.
  if (cfg.Get(keyname::kIrloEnabled) == "1") {
    list.emplace_back("osmer-agent-irlo");
    list.emplace_back("es-prometheus-exporter");
  }
  return list;
}

std::string osmerAlertCmd(const std::string& kubectl) {
  return fmt::sprintf(
      "%s -nmonitoring patch prometheus k8s --type=\"merge\" "
      "-p='{\"spec\":{\"additionalAlertManagerConfigs\":{\"key\":\"osmer-prometheus-additional.yaml\","
      "\"name\":\"osmer-additional-alert-configs\"}}}'",
      kubectl);
}

std::vector<taskrunner::PackageFile> OsmerInstaller::Files(const taskrunner::Config& cfg) const {
  // The scripts see the time and the alert entry; the manifests the alias as well.
  taskrunner::ConfigMap keys = {
      {"NOW_TIME", nowUnixSeconds()},
      {"OSMER_ALERT_CALLBACK_DATA",
       osmerAlertCallbackData(cfg.Get(keyname::kHttpProtocol), cfg.Get(keyname::kUrlDomain))}};
  std::vector<taskrunner::PackageFile> files;
  // Each entry takes its own copy of keys, so the alias added below does not reach the script
  // entries. All entries of one call share the same NOW_TIME; a second call may give a later one.
  for (const char* script : kOsmerSql) files.push_back({taskrunner::FileKind::SqlScript, script, keys});
  keys["ALIAS_HOSTNAME"] = osmerAliasHostname(cfg);
  for (const std::string& component : osmerComponents(cfg)) {
    files.push_back({taskrunner::FileKind::Manifest, component + ".yml", keys});
  }
  return files;
}

Error OsmerInstaller::RunTask(taskrunner::Run& run) {
  // One map for every file, so keys added on the way reach the later files.
  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  taskrunner::ConfigMap cfgMap = run.cfg.All();
  for (const taskrunner::PackageFile& f : files) {
    for (const auto& [key, value] : f.keys) cfgMap.insert_or_assign(key, value);
    if (f.kind != taskrunner::FileKind::SqlScript) continue;
    if (Error err = common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(f), cfgMap)) {
      output::Warnln(err);
    }
  }

  for (const taskrunner::PackageFile& f : files) {
    if (f.kind != taskrunner::FileKind::Manifest) continue;
    const std::string component = f.name.substr(0, f.name.size() - std::string_view(".yml").size());
    if (Error err = applyComponent(run, component, taskrunner::PackagePath(f), cfgMap, component == "osmer")) return err;
  }

  // kubectl reports the patch on the terminal; a failure leaves the task successful.
  const std::string patch = osmerAlertCmd(run.kubectl);
  return run.commands.ChangeCluster(run.ctx, {patch, patch}, taskrunner::Echo::Console);
}

std::vector<taskrunner::TaskKey> OsmerInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  // A switch and not a gate: without the log service this task still runs, just with fewer
  // components.
  keys.push_back({keyname::kIrloEnabled, taskrunner::KeyRule::Switch});
  keys.push_back({keyname::kUrlDomain, taskrunner::KeyRule::Domain});
  keys.push_back({keyname::kHttpProtocol, taskrunner::KeyRule::Plain});
  return keys;
}

}  // namespace orvex::installer
