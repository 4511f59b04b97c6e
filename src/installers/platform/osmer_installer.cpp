#include "installers/platform/osmer_installer.h"

#include <fmt/printf.h>

#include <chrono>

#include "core/run_record.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/base64.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/shell.h"

namespace orvex::installer {
namespace {

constexpr const char* osmerSQL[] = {"osmer.sql", "osmer_tpl.sql", "osmer_exporter.sql", "osmer_metric.sql"};

constexpr const char* osmerFixedComponents[] = {
    "osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager", "osmer-operator", "osmer-alert-callback"};

std::string nowUnixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::sprintf("%d", std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

std::string osmerAlertCallbackData(std::string_view protocol, std::string_view domain) {
  return common::Base64Encode(fmt::sprintf(alertCallbackDataTemplate, protocol, domain));
}

std::string osmerAliasHostname(const taskrunner::Config& cfg) {
  std::string host = urlDomainHost(cfg);
  return std::regex_match(host, reDNS()) ? host : "no.need.alias";
}

std::vector<std::string> osmerComponents(const taskrunner::Config& cfg) {
  std::vector<std::string> list(std::begin(osmerFixedComponents), std::end(osmerFixedComponents));
  if (cfg.Get("IRLO_ENABLED") == "1") {
    list.emplace_back("osmer-agent-irlo");
    list.emplace_back("es-prometheus-exporter");
  }
  return list;
}

std::string osmerAlertCmd() {
  return fmt::sprintf(
      "%s -nmonitoring patch prometheus k8s --type=\"merge\" "
      "-p='{\"spec\":{\"additionalAlertManagerConfigs\":{\"key\":\"osmer-prometheus-additional.yaml\","
      "\"name\":\"osmer-additional-alert-configs\"}}}'",
      common::KubeCmd());
}

Error osmerInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  // One map for every file, so keys added on the way reach the later files.
  taskrunner::ConfigMap cfgMap = cfg.All();
  cfgMap["NOW_TIME"] = nowUnixSeconds();
  cfgMap["OSMER_ALERT_CALLBACK_DATA"] = osmerAlertCallbackData(cfg.Get("HTTP_PROTOCOL"), cfg.Get("URL_DOMAIN"));

  for (const char* script : osmerSQL) {
    if (Error err = common::LoadSQL(fmt::sprintf("%s/%s", pathtool::SqlPath(), script), cfgMap)) {
      output::Warnln(err);
    }
  }

  cfgMap["ALIAS_HOSTNAME"] = osmerAliasHostname(cfg);

  for (const std::string& component : osmerComponents(cfg)) {
    if (Error err = common::LoadYAML(fmt::sprintf("%s/%s.yml", pathtool::YamlPath(), component), cfgMap)) {
      output::Errorf("%s [FAIL] error:%s\n", component, err);
      if (component == "osmer") return err;
      manager::RecordNonFatal(component, err);
      continue;
    }
    output::Infof("%s [OK]\n", component);
  }

  const std::string alertCmd = osmerAlertCmd();
  if (taskrunner::FlagDryRun) {
    common::RecordDryRun(alertCmd);
    return {};
  }
  // kubectl reports the patch on the terminal; a failure leaves the task successful.
  ostool::shell(ctx, "bash", alertCmd, ostool::InStream::Stdin(), ostool::OutStream::Stdout(),
                ostool::OutStream::Stderr());
  return {};
}

}  // namespace orvex::installer
