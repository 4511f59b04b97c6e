#include "installers/platform/dunmo_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::MapConfig;
using testing::probeTemplate;
namespace fs = std::filesystem;

// The six bytes of "admin:" fill two base64 groups exactly, so each token starts with YWRtaW46 and
// the password's length alone decides the padding: "a" adds YQ==, "ab" adds YWI=.
TEST(HarborAdminToken, IsBase64OfAdminColonPassword) {
  struct Case {
    std::string password;
    std::string token;
  };
  const Case cases[] = {
      {"", "YWRtaW46"},                              // "admin:"
      {"a", "YWRtaW46YQ=="},                         // two pads
      {"ab", "YWRtaW46YWI="},                        // one pad
      {"Pemorst@4719", "YWRtaW46UGVtb3JzdEA0NzE5"},  // the default
      {"p\xC3\xA4ss/+?", "YWRtaW46cMOkc3MvKz8="},    // bytes as they are, standard alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(harborAdminToken(c.password), c.token) << c.password;
}

class DunmoRun : public testing::PackageFixture {
 protected:
  // Overriding SetUp replaces the base version, so it is called by hand, and first, before dir_ is
  // used.
  void SetUp() override {
    PackageFixture::SetUp();
    addYaml({"dunmo.yml"});
    // The scripts show the derived keys too: all three files share one map.
    testutil::WriteFile(dir_ + "/data/sql/dunmo.sql", probeTemplate("dunmo.sql"));
    testutil::WriteFile(dir_ + "/data/sql/cicd.sql", probeTemplate("cicd.sql"));
  }
  // Leaves HARBOR_HOSTNAME out so that the placeholder host shows. Each test gets its own fixture
  // object, so a key set in one does not reach the next.
  MapConfig cfg_{{"HARBOR_ADMIN_PASSWORD", "secret"}, {"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}};
  DunmoInstaller runner_;
};

TEST_F(DunmoRun, AllFilesShareTokenAndPlaceholderHost) {
  ASSERT_FALSE(runTask(runner_, cfg_));
  for (const char* f : {"dunmo.sql", "cicd.sql", "dunmo.yml"}) {
    const std::string text = rendered(f);
    EXPECT_THAT(text, HasSubstr("token: [YWRtaW46c2VjcmV0]\n")) << f;
    EXPECT_THAT(text, HasSubstr("harbor: [registry.orvex.invalid]\n")) << f;
  }
  EXPECT_EQ(dryRunLines().size(), 3u);
}

TEST_F(DunmoRun, ConfiguredHostStaysAndEmptyPasswordStillGivesAToken) {
  ASSERT_FALSE(cfg_.Set("HARBOR_HOSTNAME", "harbor.example.com"));
  ASSERT_FALSE(cfg_.Set("HARBOR_ADMIN_PASSWORD", ""));
  ASSERT_FALSE(runTask(runner_, cfg_));
  EXPECT_THAT(rendered("dunmo.yml"), HasSubstr("harbor: [harbor.example.com]\n"));
  EXPECT_THAT(rendered("dunmo.yml"), HasSubstr("token: [YWRtaW46]\n"));
}

TEST_F(DunmoRun, FailedScriptWarnsAndGoesOn) {
  fs::remove(dir_ + "/data/sql/dunmo.sql");
  ::testing::internal::CaptureStdout();
  Error err = runTask(runner_, cfg_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err);
  EXPECT_THAT(out, HasSubstr("[W]"));
  EXPECT_THAT(out, HasSubstr("dunmo.sql"));
  EXPECT_THAT(rendered("cicd.sql"), Not(""));
  EXPECT_THAT(rendered("dunmo.yml"), Not(""));
  EXPECT_EQ(dryRunLines().size(), 2u);
}

TEST_F(DunmoRun, FailedManifestFailsTheTask) {
  fs::remove(dir_ + "/data/yaml/dunmo.yml");
  Error err = runTask(runner_, cfg_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("dunmo.yml"));
}

}  // namespace
}  // namespace orvex::installer
