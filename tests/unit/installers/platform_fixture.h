#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "deploy/command_runners.h"
#include "host/pathtool.h"
#include "map_config.h"
#include "test_run.h"
#include "testutil.h"

namespace orvex::installer::testing {

namespace fs = std::filesystem;
using taskrunner::ConfigMap;
using testutil::MapConfig;

// Every template tells which file it is and shows the derived keys, so a test
// sees which map rendered it.
inline std::string probeTemplate(const std::string& name) {
  return "file: " + name +
         "\ningress: [{{INGRESS_DOMAIN}}]\ntoken: [{{HARBOR_ADMIN_TOKEN}}]\nharbor: [{{HARBOR_HOSTNAME}}]\n";
}

// A package of probe templates in a temporary directory, the program placed in its
// bin directory, a dry-run runner, and a fresh scratch directory of the test's own in
// place of "/tmp/<pid>": whatever the runners write there goes with the test.
class PackageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    for (const char* d : {"bin", "config", "data/yaml", "data/sql"}) fs::create_directories(dir_ + "/" + d);
    testutil::WriteFile(dir_ + "/config/images.yml", "images:\n  - key: MERIDEL_IMAGE\n    image: registry.local/meridel:1\n");
    pathtool::SetProgramPath(dir_ + "/bin/orvex-installer");
    script_ = common::DryRunScript::Path();
  }

  // Runs `task` as a run of its own with this fixture's dry runner.
  Error runTask(taskrunner::TaskRunner& task, taskrunner::Config& cfg,
                std::string kubectl = "/usr/local/bin/kubectl ") {
    testutil::TestRun test(cfg, dry_, std::move(kubectl));
    return task.RunTask(test.run);
  }

  void addYaml(std::initializer_list<const char*> names) {
    for (const char* n : names) testutil::WriteFile(dir_ + "/data/yaml/" + n, probeTemplate(n));
  }
  void addSql(std::initializer_list<const char*> names) {
    for (const char* n : names) testutil::WriteFile(dir_ + "/data/sql/" + n, std::string("-- ") + n + "\n");
  }

  // The commands in the dry-run script.
  std::vector<std::string> dryRunLines() const {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(script_) ? testutil::ReadFile(script_) : std::string());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind('#', 0) != 0) out.push_back(l);  // the script's opening comments
    }
    return out;
  }

  // The text of the copy of template `name` rendered during this test; empty
  // when there is none.
  std::string rendered(const std::string& name) const {
    std::string found;
    for (const auto& e : fs::directory_iterator(pathtool::TmpPath())) {
      const std::string base = e.path().filename().string();
      if (base.rfind(name + "_", 0) == 0) found = e.path().string();
    }
    return found.empty() ? std::string() : testutil::ReadFile(found);
  }

  testutil::TempDir tmp_{"orvex-platform-"};
  common::DryRunner dry_;
  std::string dir_;
  std::string script_;

 private:
  testutil::ScopedScratch scratch_;
};

}  // namespace orvex::installer::testing
