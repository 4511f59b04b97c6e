/*
 * Installs the container service by loading two SQL scripts into the configured database and then
 * applying one manifest. Files lists all three with the same extra keys, and RunTask walks that
 * list in order, so the manifest has to stay last: applying it returns from the loop.
 */
#include "installers/platform/dunmo_installer.h"

#include "core/config_keys.h"
#include "deploy/appliers.h"
#include "deploy/base64.h"
#include "host/output.h"

namespace orvex::installer {

std::string harborAdminToken(const std::string& password) { return common::Base64Encode("admin:" + password); }

std::vector<taskrunner::PackageFile> DunmoInstaller::Files(const taskrunner::Config& cfg) const {
  taskrunner::ConfigMap keys = {{"HARBOR_ADMIN_TOKEN", harborAdminToken(cfg.Get(keyname::kHarborAdminPassword))}};
  // Added just for an empty host name, so a configured one is not overridden by the placeholder.
  if (cfg.Get(keyname::kHarborHostname).empty()) keys[keyname::kHarborHostname] = kDunmoPlaceholderHost;
  return {{taskrunner::FileKind::SqlScript, "dunmo.sql", keys},
          {taskrunner::FileKind::SqlScript, "cicd.sql", keys},
          {taskrunner::FileKind::Manifest, "dunmo.yml", keys}};
}

Error DunmoInstaller::RunTask(taskrunner::Run& run) {
  // One map for all three files: they share the token and the host name. The
  // scripts may fail; the manifest decides.
  const std::vector<taskrunner::PackageFile> files = Files(run.cfg);
  taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, files.back());
  for (const taskrunner::PackageFile& f : files) {
    // The first entry that is not a script ends the loop, and its result becomes the task's.
    if (f.kind != taskrunner::FileKind::SqlScript) return common::LoadYAML(run, taskrunner::PackagePath(f), replace);
    if (Error err = common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(f), replace)) {
      output::Warnln(err);
    }
  }
  return {};
}

}  // namespace orvex::installer
