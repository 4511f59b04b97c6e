#include "installers/platform/irlo_installer.h"

#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

// The operator sees what sysctl and chmod say.
void console(const ostool::Context& ctx, const std::string& cmd) { ostool::BashConsole(ctx, cmd); }

int quiet(const ostool::Context& ctx, const std::string& cmd) { return ostool::BashEasy(ctx, cmd).code; }

constexpr const char* kIrloLogstashConfig = "logstash_config";
constexpr const char* kIrloSql = "irlo.sql";

}  // namespace

std::vector<taskrunner::PackageFile> IrloInstaller::Files(const taskrunner::Config&) const {
  std::vector<taskrunner::PackageFile> files = {{taskrunner::FileKind::VolumeDir, kIrloLogstashConfig},
                                                {taskrunner::FileKind::SqlScript, kIrloSql}};
  for (const char* component : kIrloComponents) {
    files.push_back({taskrunner::FileKind::Manifest, fmt::sprintf("%s.yml", component)});
  }
  return files;
}

std::vector<taskrunner::TaskKey> IrloInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  keys.insert(keys.begin(), gateKey("IRLO_ENABLED", "irlo"));
  keys.push_back({"DATA_PATH", taskrunner::KeyRule::Plain});
  return keys;
}

Error IrloInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, std::istream*) {
  // Read anew for every command that uses it.
  auto dataPath = [&cfg] { return ostool::ShellQuote(cfg.Get("DATA_PATH")); };

  console(ctx, "echo 'vm.max_map_count=262144' > /etc/sysctl.d/tavira.conf && sysctl -p /etc/sysctl.d/tavira.conf");
  // So the setting survives a reboot; a boot script that has the line is left alone.
  if (quiet(ctx, "grep 'sysctl -p /etc/sysctl.d/tavira.conf' /etc/rc.d/rc.local") != 0) {
    console(ctx, "chmod +x /etc/rc.d/rc.local && echo 'sysctl -p /etc/sysctl.d/tavira.conf' >> /etc/rc.d/rc.local");
  }

  for (const char* dir : {"config", "logs", "data"}) {
    quiet(ctx, fmt::sprintf("mkdir -p -m 777 %s/elasticsearch/%s", dataPath(), dir));
  }

  const std::string volume = ostool::ShellQuote(pathtool::VolumePath());
  if (taskrunner::DryRun()) {
    // The live configuration stays; the copy goes to the scratch directory for review.
    const std::string tmp = ostool::ShellQuote(pathtool::TmpPath());
    quiet(ctx, fmt::sprintf("mkdir -p %s/logstash", tmp));
    quiet(ctx, fmt::sprintf("cp -r %s/%s %s/logstash/config", volume, kIrloLogstashConfig, tmp));
  } else {
    quiet(ctx, fmt::sprintf("rm -rf %s/logstash/config", dataPath()));
    // cp does not make the parent, and a first install has none.
    quiet(ctx, fmt::sprintf("mkdir -p %s/logstash", dataPath()));
    quiet(ctx, fmt::sprintf("cp -r %s/%s %s/logstash/config", volume, kIrloLogstashConfig, dataPath()));
  }

  const std::vector<taskrunner::PackageFile> files = Files(cfg);
  taskrunner::ConfigMap sqlMap = taskrunner::BaseMap(cfg, files[1]);
  if (Error err = common::LoadSQL(taskrunner::PackagePath(files[1]), sqlMap)) output::Warnln(err);

  for (size_t i = 0; i < kIrloComponents.size(); ++i) {
    const std::string_view component = kIrloComponents[i];
    const taskrunner::PackageFile& f = files[2 + i];
    taskrunner::ConfigMap replace = taskrunner::BaseMap(cfg, f);
    if (Error err = applyComponent(component, taskrunner::PackagePath(f), replace, component == "irlo")) return err;
  }
  return {};
}

}  // namespace orvex::installer
