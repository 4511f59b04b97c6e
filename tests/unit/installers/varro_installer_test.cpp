#include "installers/platform/varro_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MapConfig;
namespace fs = std::filesystem;

class VarroRun : public testing::PackageFixture {
 protected:
  // Gives the package all five files the task uses, so that a test can take some away.
  void SetUp() override {
    PackageFixture::SetUp();
    addSql({"varro-console.sql"});
    addYaml({"etcd-cluster.yaml", "varro-core.yaml", "varro-console.yaml", "varro-web.yaml"});
  }

  // The package file behind each dry-run line, in order.
  std::vector<std::string> appliedFiles() const {
    std::vector<std::string> out;
    // Finds the rendered copy's path in a line: "/tmp/7/varro-core.yaml_42.tmp" gives
    // "varro-core.yaml". A line without such a path is kept whole, so an unexpected command shows
    // up in the comparison instead of vanishing.
    static const std::regex renderedFile(R"(/([\w.-]+)_[0-9]+\.tmp)");
    for (const auto& l : dryRunLines()) {
      std::smatch m;
      out.push_back(std::regex_search(l, m, renderedFile) ? m[1].str() : l);
    }
    return out;
  }

  MapConfig cfg_{{"URL_DOMAIN", "10.1.2.3"}, {"TAVIRA_NAMESPACE", "orvex-system"}, {"DB_PASSWORD", "pw"}};
  VarroInstaller runner_;
};

struct EtcdIngressCase {
  const char* name;
  const char* urlDomain;
  // The text expected between the brackets of etcd's ingress line.
  const char* ingress;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const EtcdIngressCase& c, std::ostream* os) { *os << c.name; }

// VarroRun already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class VarroEtcdIngress : public VarroRun, public ::testing::WithParamInterface<EtcdIngressCase> {};

TEST_P(VarroEtcdIngress, EtcdGetsTheHostPartUnchecked) {
  ASSERT_FALSE(cfg_.Set("URL_DOMAIN", GetParam().urlDomain));
  ASSERT_FALSE(runTask(runner_, cfg_));
  EXPECT_THAT(rendered("etcd-cluster.yaml"), HasSubstr(std::string("ingress: [") + GetParam().ingress + "]\n"));
  for (const char* other : {"varro-core.yaml", "varro-console.yaml", "varro-web.yaml"}) {
    EXPECT_THAT(rendered(other), HasSubstr("ingress: [{{INGRESS_DOMAIN}}]\n")) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(UrlDomains, VarroEtcdIngress,
                         ::testing::Values(EtcdIngressCase{"AddressAndPort", "10.1.2.3:30080", "10.1.2.3"},
                                           EtcdIngressCase{"Empty", "", ""},
                                           EtcdIngressCase{"NameAndPort", "console.example.com:80",
                                                           "console.example.com"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarroRun, ScriptThenManifestsInOrder) {
  ASSERT_FALSE(runTask(runner_, cfg_));
  EXPECT_THAT(appliedFiles(), ElementsAre("varro-console.sql", "etcd-cluster.yaml", "varro-core.yaml",
                                          "varro-console.yaml", "varro-web.yaml"));
}

TEST_F(VarroRun, MissingScriptIsIgnoredAndFirstMissingManifestEndsTheTask) {
  fs::remove(dir_ + "/data/sql/varro-console.sql");
  fs::remove(dir_ + "/data/yaml/varro-console.yaml");
  EXPECT_TRUE(runTask(runner_, cfg_));
  EXPECT_THAT(appliedFiles(), ElementsAre("etcd-cluster.yaml", "varro-core.yaml"));
}

}  // namespace
}  // namespace orvex::installer
