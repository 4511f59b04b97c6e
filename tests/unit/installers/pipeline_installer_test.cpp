/*
 * Runs the pipeline task against a package with one SQL script and one manifest and checks the two
 * recorded commands. The script comes first and its failure is only reported on standard output,
 * whereas a failed manifest becomes the task's error. The precheck passes even with an empty
 * configuration.
 */
#include "installers/platform/pipeline_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using ::testing::HasSubstr;
using testing::MapConfig;
using testing::probeTemplate;
namespace fs = std::filesystem;

class PipelineRun : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    addSql({"pl.sql"});
    addYaml({"pl.yml"});
  }
  MapConfig cfg_{{"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}};
  PipelineInstaller runner_;
};

TEST_F(PipelineRun, ScriptThenManifest) {
  ASSERT_FALSE(runTask(runner_, cfg_));
  const auto lines = dryRunLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("/pl.sql_"));
  EXPECT_THAT(lines[1], HasSubstr(" apply -f "));
  EXPECT_THAT(lines[1], HasSubstr("/pl.yml_"));
}

TEST_F(PipelineRun, FailedScriptOnlyWarnsFailedManifestFails) {
  fs::remove(dir_ + "/data/sql/pl.sql");
  ::testing::internal::CaptureStdout();
  // Capturing starts just before the run and ends right after it, so the file name found must have
  // been printed by this run.
  Error err = runTask(runner_, cfg_);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("pl.sql"));
  EXPECT_FALSE(err);

  // The script is still missing here, yet the error names the manifest, so the earlier warning
  // does not take its place.
  fs::remove(dir_ + "/data/yaml/pl.yml");
  err = runTask(runner_, cfg_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("pl.yml"));
}

TEST(PipelinePreCheck, AlwaysPasses) {
  MapConfig cfg;
  auto [skip, err] = PipelineInstaller().PreCheck(ostool::Context::Background(), cfg);
  EXPECT_FALSE(skip);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace orvex::installer
