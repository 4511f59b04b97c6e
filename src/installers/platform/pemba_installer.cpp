#include "installers/platform/pemba_installer.h"

#include "core/config_keys.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

using taskrunner::FileKind;

std::vector<taskrunner::PackageFile> PembaInstaller::Files(const taskrunner::Config&) const {
  std::vector<taskrunner::PackageFile> files;
  for (const char* tool : kPackageTools) files.push_back({FileKind::Tool, tool});
  files.push_back({FileKind::SqlScript, "pemba.sql"});
  files.push_back({FileKind::Manifest, "pemba.yml"});
  files.push_back({FileKind::Manifest, "pemba-web.yml"});
  return files;
}

std::vector<taskrunner::TaskKey> PembaInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  // The gate row goes ahead of the namespace and password rows.
  keys.insert(keys.begin(), gateKey(keyname::kPembaEnabled, "pemba"));
  return keys;
}

Error PembaInstaller::RunTask(taskrunner::Run& run) {
  // A failed link shows up on the terminal; the package's own tools may already be there.
  common::LinkPackageTools(run, kPackageTools);

  // One map for the three files; only the last one decides the outcome.
  std::vector<taskrunner::PackageFile> templates = Files(run.cfg);
  templates.erase(templates.begin(), templates.begin() + kPackageTools.size());
  taskrunner::ConfigMap replace = run.cfg.All();
  for (size_t i = 0; i < templates.size(); ++i) {
    const taskrunner::PackageFile& f = templates[i];
    Error err = f.kind == FileKind::SqlScript
                    ? common::LoadSQL(run, common::DatabaseOf(run.cfg), taskrunner::PackagePath(f), replace)
                    : common::LoadYAML(run, taskrunner::PackagePath(f), replace);
    if (i + 1 == templates.size()) return err;
    if (err) output::Warnln(err);
  }
  return {};
}

}  // namespace orvex::installer
