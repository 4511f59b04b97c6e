#include "installers/platform/varro_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MapConfig;
using testing::probeTemplate;
namespace fs = std::filesystem;

class VarroRun : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    addSql({"varro-console.sql"});
    addYaml({"etcd-cluster.yaml", "varro-core.yaml", "varro-console.yaml", "varro-web.yaml"});
  }
  VarroInstaller runner_;
};

TEST_F(VarroRun, EtcdGetsTheHostPartUnchecked) {
  struct Case {
    const char* urlDomain;
    const char* ingress;
  };
  for (const Case& c : {Case{"10.1.2.3:30080", "10.1.2.3"}, Case{"", ""}, Case{"console.example.com:80", "console.example.com"}}) {
    TearDown();
    SetUp();
    MapConfig cfg({{"URL_DOMAIN", c.urlDomain}, {"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}});
    ASSERT_FALSE(runner_.RunTask(ostool::Context::Background(), cfg, nullptr));
    EXPECT_THAT(rendered("etcd-cluster.yaml"), HasSubstr(std::string("ingress: [") + c.ingress + "]\n"));
    for (const char* other : {"varro-core.yaml", "varro-console.yaml", "varro-web.yaml"}) {
      EXPECT_THAT(rendered(other), HasSubstr("ingress: [{{INGRESS_DOMAIN}}]\n")) << other;
    }
  }
}

TEST_F(VarroRun, ManifestOrderAndFirstFailureEndsTheTask) {
  MapConfig cfg({{"URL_DOMAIN", "10.1.2.3"}, {"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}});
  ASSERT_FALSE(runner_.RunTask(ostool::Context::Background(), cfg, nullptr));
  auto names = [&] {
    std::vector<std::string> out;
    static const std::regex renderedFile(R"(/tmp/[0-9]+/([\w.-]+)_[0-9]+\.tmp)");
    for (const auto& l : dryRunLines()) {
      std::smatch m;
      out.push_back(std::regex_search(l, m, renderedFile) ? m[1].str() : l);
    }
    return out;
  };
  EXPECT_THAT(names(), ElementsAre("varro-console.sql", "etcd-cluster.yaml", "varro-core.yaml",
                                   "varro-console.yaml", "varro-web.yaml"));

  TearDown();
  SetUp();
  fs::remove(dir_ + "/data/sql/varro-console.sql");  // ignored
  fs::remove(dir_ + "/data/yaml/varro-console.yaml");
  EXPECT_TRUE(runner_.RunTask(ostool::Context::Background(), cfg, nullptr));
  EXPECT_THAT(names(), ElementsAre("etcd-cluster.yaml", "varro-core.yaml"));
}

}  // namespace
}  // namespace orvex::installer
