#pragma once

// A platform component that exists only for the tests, written as any new one
// is: its own files, one registration line, one key table. It shows that check,
// the preflight and the run know it through those alone.

#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "installers/platform/kube_app_installer.h"

namespace orvex::installer::testing {

// Task `gauge`: one manifest with a key of its own, on only when PEMBA_ENABLED is
// "1" (a switch it borrows, as the key table has none of its own).
class GaugeInstaller : public KubeAppInstaller {
 public:
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override {
    std::vector<taskrunner::TaskKey> keys = namespaceKeys();
    keys.insert(keys.begin(), gateKey("PEMBA_ENABLED", "gauge"));
    keys.push_back({"NFS_HOST", taskrunner::KeyRule::Address});
    keys.push_back({"NFS_ROOT", taskrunner::KeyRule::Plain, "/srv/gauge"});
    return keys;
  }
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override {
    return {{taskrunner::FileKind::Manifest, "gauge.yml",
             {{"GAUGE_ROOT", taskrunner::TaskKeyValue(cfg, Keys(cfg), "NFS_ROOT")}}}};
  }
  Error RunTask(taskrunner::Run& run) override {
    const taskrunner::PackageFile manifest = Files(run.cfg).front();
    taskrunner::ConfigMap replace = taskrunner::BaseMap(run.cfg, manifest);
    return common::LoadYAML(run, taskrunner::PackagePath(manifest), replace);
  }
};

}  // namespace orvex::installer::testing
