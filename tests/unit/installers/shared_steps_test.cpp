#include "installers/shared_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "deploy/command_runners.h"
#include "host/context.h"
#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// firewall-cmd is a fake that logs its arguments; PATH holds nothing else, so no
// real firewall can be reached.
TEST(OpenFirewallPorts, EachPortInOrderThenOneReload) {
  const testutil::TempDir bin("orvex-firewall-");
  fs::create_symlink("/bin/bash", bin / "bash");
  const std::string log = (bin / "calls").string();
  testutil::WriteFile(bin / "firewall-cmd", "#!/bin/bash\necho \"$*\" >>'" + log + "'\n");
  fs::permissions(bin / "firewall-cmd", fs::perms::owner_all);
  const testutil::ScopedEnv path("PATH", bin.str());

  common::LiveRunner live;
  testutil::MapConfig cfg;
  const testutil::TestRun test(cfg, live);
  openFirewallPorts(test.run, {2380, 2379, 8080});
  EXPECT_EQ(testutil::ReadFile(log),
            "--zone=public --add-port=2380/tcp --permanent\n"
            "--zone=public --add-port=2379/tcp --permanent\n"
            "--zone=public --add-port=8080/tcp --permanent\n"
            "--reload\n");
}

using ApplyComponent = testing::PackageFixture;

TEST_F(ApplyComponent, SaysOkOrFailAndReturnsOnlyAFatalFailure) {
  addYaml({"app.yml"});
  taskrunner::ConfigMap replace;
  testutil::MapConfig cfg;
  const testutil::TestRun test(cfg, dry_);

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(applyComponent(test.run, "app", dir_ + "/data/yaml/app.yml", replace, true));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("app [OK]"));
  EXPECT_THAT(rendered("app.yml"), HasSubstr("file: app.yml"));

  for (const bool fatal : {true, false}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Error err = applyComponent(test.run, "gone", dir_ + "/data/yaml/gone.yml", replace, fatal);
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("gone [FAIL] error:"));
    EXPECT_EQ(static_cast<bool>(err), fatal);
  }
}

}  // namespace
}  // namespace orvex::installer
