/*
 * Prepares this host for a log stack and then deploys it: a kernel setting, data directories, the
 * Logstash configuration, a database script and finally one manifest per component. A preparation
 * step that fails does not stop the run, and a failed script is just a warning, so the outcome
 * rests on applying the components. RunTask relies on the order built by Files: the volume
 * directory, the script, then the manifests in the order of kIrloComponents.
 */
#include "installers/platform/irlo_installer.h"

#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "core/config_keys.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

constexpr const char* kIrloLogstashConfig = "logstash_config";
constexpr const char* kIrloSql = "irlo.sql";

}  // namespace

std::vector<taskrunner::PackageFile> IrloInstaller::Files(const taskrunner::Config&) const {
  std::vector<taskrunner::PackageFile> files = {{taskrunner::FileKind::VolumeDir, kIrloLogstashConfig},
                                                {taskrunner::FileKind::SqlScript, kIrloSql}};
  for (const char* component : kIrloComponents) {
    // The manifest is named after its component, "kafka" giving "kafka.yml", so a new component
    // needs a file of that name in the package.
    files.push_back({taskrunner::FileKind::Manifest, fmt::sprintf("%s.yml", component)});
  }
  return files;
}

std::vector<taskrunner::TaskKey> IrloInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  keys.insert(keys.begin(), gateKey(keyname::kIrloEnabled, "irlo"));
  keys.push_back({keyname::kDataPath, taskrunner::KeyRule::Plain});
  return keys;
}

Error IrloInstaller::RunTask(taskrunner::Run& run) {
  // Read anew for every command that uses it.
  auto dataPath = [&run] { return ostool::ShellQuote(run.cfg.Get(keyname::kDataPath)); };

  // The operator sees what sysctl and chmod say.
  const auto console = [&](std::string cmd, std::string what) {
    return run.commands.ChangeHost(run.ctx, {std::move(cmd), taskrunner::Echo::Console, std::move(what)});
  };
  const auto quiet = [&](std::string cmd, std::string what) {
    return run.commands.ChangeHost(run.ctx, {std::move(cmd), taskrunner::Echo::Quiet, std::move(what)});
  };

  // The file is overwritten, not appended to, so repeated runs leave a single line in it. The
  // setting is loaded only if the write succeeded.
  console("echo 'vm.max_map_count=262144' > /etc/sysctl.d/tavira.conf && sysctl -p /etc/sysctl.d/tavira.conf",
          "sysctl file /etc/sysctl.d/tavira.conf");
  // So the setting survives a reboot; a boot script that has the line is left alone.
  if (ostool::BashEasy(run.ctx, "grep 'sysctl -p /etc/sysctl.d/tavira.conf' /etc/rc.d/rc.local").code != 0) {
    // This one appends, which is why the grep above has to guard it against adding the line on
    // every run. The chmod matters because systemd skips an rc.local that is not executable.
    console("chmod +x /etc/rc.d/rc.local && echo 'sysctl -p /etc/sysctl.d/tavira.conf' >> /etc/rc.d/rc.local",
            "boot script /etc/rc.d/rc.local runs sysctl -p /etc/sysctl.d/tavira.conf");
  }

  for (const char* dir : {"config", "logs", "data"}) {
    // With a DATA_PATH of /data the first pass makes /data/elasticsearch/config. The -m mode
    // applies to the last directory alone: parents that -p creates get the default mode, and a
    // directory that already exists keeps its own.
    quiet(fmt::sprintf("mkdir -p -m 777 %s/elasticsearch/%s", dataPath(), dir),
          fmt::sprintf("directory %s/elasticsearch/%s", run.cfg.Get(keyname::kDataPath), dir));
  }

  // Where the run must leave the live configuration alone, the copy goes to the
  // scratch directory for review.
  const std::string volume = ostool::ShellQuote(pathtool::VolumePath());
  auto target = [&] { return ostool::ShellQuote(run.commands.HostDir(run.cfg.Get(keyname::kDataPath))); };
  // Must come before the copy: cp -r into an existing directory would place the source inside it,
  // as config/logstash_config, and leave the old files beside it.
  quiet(fmt::sprintf("rm -rf %s/logstash/config", target()), "");
  // cp does not make the parent, and a first install has none.
  quiet(fmt::sprintf("mkdir -p %s/logstash", target()), "");
  quiet(fmt::sprintf("cp -r %s/%s %s/logstash/config", volume, kIrloLogstashConfig, target()),
        fmt::sprintf("logstash configuration %s/logstash/config", run.cfg.Get(keyname::kDataPath)));

  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  taskrunner::ConfigMap sqlMap = taskrunner::BaseMap(run.cfg, files[1]);
  if (Error err = common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(files[1]), sqlMap)) {
    output::Warnln(err);
  }

  for (size_t i = 0; i < kIrloComponents.size(); ++i) {
    // A string_view, so that the comparison with "irlo" below compares text and not pointers.
    const std::string_view component = kIrloComponents[i];
    // The offset skips the volume directory and the script: i = 0 is files[2], irlo.yml, and i = 4
    // is files[6], elasticsearch.yml.
    const taskrunner::PackageFile& f = files[2 + i];
    taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, f);
    if (Error err = applyComponent(run, component, taskrunner::PackagePath(f), replace, component == "irlo")) return err;
  }
  return {};
}

}  // namespace orvex::installer
