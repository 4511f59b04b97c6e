#include "installers/platform/redis_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MapConfig;
using testing::probeTemplate;
namespace fs = std::filesystem;

// The redis task touches nothing on the host in dry-run (no firewall change).
class RedisDryRun : public testing::PackageFixture {
 protected:
  // Neither the port nor the image is set here, so their values in the rendered text must come
  // from the task and from images.yml.
  MapConfig cfg_{{"REDIS_PASSWORD", "tz419305"}, {"TAVIRA_NAMESPACE", "orvex-system"}};
  RedisInstaller runner_;
};

TEST_F(RedisDryRun, RendersPortImageAndRecordsOneApply) {
  testutil::WriteFile(dir_ + "/config/images.yml", "images:\n  - key: REDIS_IMAGE\n    image: registry.local/redis:6\n");
  testutil::WriteFile(dir_ + "/data/yaml/redis.yml",
           "port: {{REDIS_HOST_PORT}}\nimage: {{REDIS_IMAGE}}\npass: {{REDIS_PASSWORD}}\n"
           "release: [{{TAVIRA_APP_RELEASE_VERSION}}]\n");
  ASSERT_FALSE(runTask(runner_, cfg_));

  EXPECT_EQ(rendered("redis.yml"),
            "port: 6379\nimage: registry.local/redis:6\npass: tz419305\nrelease: [{{TAVIRA_APP_RELEASE_VERSION}}]\n");
  EXPECT_THAT(dryRunLines(), ElementsAre(MatchesRegex("/usr/local/bin/kubectl  apply -f " + pathtool::TmpPath() +
                                                      "/redis\\.yml_[0-9]+\\.tmp")));
}

TEST_F(RedisDryRun, MissingTemplateFailsBeforeRecording) {
  Error err = runTask(runner_, cfg_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("redis.yml"));
  EXPECT_TRUE(dryRunLines().empty());
}

}  // namespace
}  // namespace orvex::installer
