/*
 * Loads two SQL scripts and then a manifest, all filled from one replacement map. Files lists them
 * in that order with the keys they add, and RunTask depends on it: its loop returns at the first
 * entry that is not a script, so a script placed after the manifest would not be loaded.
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
  // The placeholder goes into the replacement keys only; the configuration keeps its empty host
  // name.
  if (cfg.Get(keyname::kHarborHostname).empty()) keys[keyname::kHarborHostname] = kDunmoPlaceholderHost;
  return {{taskrunner::FileKind::SqlScript, "dunmo.sql", keys},
          {taskrunner::FileKind::SqlScript, "cicd.sql", keys},
          {taskrunner::FileKind::Manifest, "dunmo.yml", keys}};
}

Error DunmoInstaller::RunTask(const ostool::Context& ctx, taskrunner::Config& cfg, taskrunner::CommandRunner& run) {
  // One map for all three files: they share the token and the host name. The
  // scripts may fail; the manifest decides.
  const std::vector<taskrunner::PackageFile> files = Files(cfg);
  // The last entry can stand for all three because Files gives each the same keys.
  taskrunner::ConfigMap replace = taskrunner::BaseMap(cfg, files.back());
  for (const taskrunner::PackageFile& f : files) {
    if (f.kind != taskrunner::FileKind::SqlScript) return common::LoadYAML(ctx, run, taskrunner::PackagePath(f), replace);
    if (Error err = common::LoadSQL(ctx, run, common::DatabaseOf(cfg), taskrunner::PackagePath(f), replace)) {
      output::Warnln(err);
    }
  }
  return {};
}

}  // namespace orvex::installer
