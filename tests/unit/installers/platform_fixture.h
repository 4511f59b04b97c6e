#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/taskrunner.h"
#include "deploy/appliers.h"
#include "host/pathtool.h"
#include "map_config.h"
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
// bin directory, dry-run on. Whatever the runners write into the scratch directory
// is removed afterwards; the dry-run script is put back as it was.
class PackageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    for (const char* d : {"bin", "config", "data/yaml", "data/sql"}) fs::create_directories(dir_ + "/" + d);
    testutil::WriteFile(dir_ + "/config/images.yml", "images:\n  - key: MERIDEL_IMAGE\n    image: registry.local/meridel:1\n");
    pathtool::SetProgramPath(dir_ + "/bin/orvex-installer");

    scratchExisted_ = fs::exists(pathtool::TmpPath());
    ASSERT_FALSE(pathtool::MakeScratchDir());
    for (const auto& e : fs::directory_iterator(pathtool::TmpPath())) before_.insert(e.path().string());
    script_ = common::DryRunScript();
    scriptBefore_ = fs::exists(script_) ? testutil::ReadFile(script_) : std::string();

    taskrunner::FlagDryRun = true;
    common::ResetKubeCmd();
  }

  void TearDown() override {
    taskrunner::FlagDryRun = false;
    for (const auto& e : fs::directory_iterator(pathtool::TmpPath())) {
      if (!before_.count(e.path().string())) fs::remove_all(e.path());
    }
    if (before_.count(script_)) testutil::WriteFile(script_, scriptBefore_);
    if (!scratchExisted_) fs::remove(pathtool::TmpPath());
  }

  void addYaml(std::initializer_list<const char*> names) {
    for (const char* n : names) testutil::WriteFile(dir_ + "/data/yaml/" + n, probeTemplate(n));
  }
  void addSql(std::initializer_list<const char*> names) {
    for (const char* n : names) testutil::WriteFile(dir_ + "/data/sql/" + n, std::string("-- ") + n + "\n");
  }

  // The lines this test added to the dry-run script.
  std::vector<std::string> dryRunLines() const {
    std::string text = fs::exists(script_) ? testutil::ReadFile(script_) : std::string();
    if (text.compare(0, scriptBefore_.size(), scriptBefore_) == 0) text.erase(0, scriptBefore_.size());
    std::vector<std::string> out;
    std::istringstream in(text);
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
      if (base.rfind(name + "_", 0) == 0 && !before_.count(e.path().string())) found = e.path().string();
    }
    return found.empty() ? std::string() : testutil::ReadFile(found);
  }

  testutil::TempDir tmp_{"orvex-platform-"};
  std::string dir_;
  std::string script_;

 private:
  bool scratchExisted_ = false;
  std::set<std::string> before_;
  std::string scriptBefore_;
};

}  // namespace orvex::installer::testing
