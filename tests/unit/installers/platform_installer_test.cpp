/*
 * Tests how the platform task derives its ingress domain from URL_DOMAIN and how it orders its
 * work. A parameterised table covers the two pure helpers; the fixture tests then run the whole
 * task dry and inspect commands and rendered files. Scripts go first, then the ingress, then the
 * remaining manifests, and a failure counts differently in the two groups.
 */
#include "installers/platform/platform_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MapConfig;
using testing::probeTemplate;
namespace fs = std::filesystem;

struct DomainCase {
  const char* name;
  const char* urlDomain;  // null: unset
  std::string host;       // urlDomainHost
  std::string ingress;    // INGRESS_DOMAIN of platform
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

class UrlDomain : public ::testing::TestWithParam<DomainCase> {
 protected:
  MapConfig cfg() const {
    const auto& p = GetParam();
    // A null input leaves the key out of the map altogether, which keeps the unset case apart from
    // the empty string.
    return p.urlDomain ? MapConfig({{"URL_DOMAIN", p.urlDomain}}) : MapConfig();
  }
};

TEST_P(UrlDomain, HostPartAndIngressDomain) {
  EXPECT_EQ(urlDomainHost(cfg()), GetParam().host);
  EXPECT_EQ(platformIngressDomain(cfg()), GetParam().ingress);
}

// The host ends at the first colon, so "a.example:80:90" gives "a.example". "node.1" keeps its
// host part but gets no ingress domain, since its last label is all digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlDomain,
    ::testing::Values(DomainCase{"AddressWithPort", "10.1.2.3:30080", "10.1.2.3", ""},
                      DomainCase{"Address", "10.1.2.3", "10.1.2.3", ""},
                      DomainCase{"Unset", nullptr, "", ""},
                      DomainCase{"Empty", "", "", ""},
                      DomainCase{"NameWithPort", "console.example.com:30080", "console.example.com",
                                 "console.example.com"},
                      DomainCase{"Name", "console.example.com", "console.example.com", "console.example.com"},
                      DomainCase{"NumericLastLabel", "node.1:80", "node.1", ""},
                      DomainCase{"TwoColons", "a.example:80:90", "a.example", "a.example"},
                      DomainCase{"OnlyPort", ":80", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class PlatformRun : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    addSql({"auth.sql", "cloudform.sql", "meridel.sql", "audit.sql"});
    addYaml({"ingress.yml", "meridel.yml", "cloudform.yml", "auth.yml"});
  }
  MapConfig cfg_{{"URL_DOMAIN", "console.example.com:30080"},
                 {"TAVIRA_NAMESPACE", "orvex-system"},
                 {"DB_PASSWORD", "pw"}};
  PlatformInstaller runner_;
};

TEST_F(PlatformRun, ScriptsThenIngressThenManifestsInOrder) {
  ASSERT_FALSE(runTask(runner_, cfg_));

  const std::string tmp = pathtool::TmpPath();
  // Builds a regular expression for the full command line, hence the escaped braces, pipe and dot.
  // The password file is sent ahead of the script on one stream: read takes the first line into
  // MYSQL_PWD inside the pod and mysql consumes the rest. The password itself thus never appears
  // in the recorded command.
  auto sql = [&](const std::string& f) {
    return "\\{ cat " + tmp + "/DB_PASSWORD_[0-9]+\\.secret && cat; \\} <" + tmp + "/" + f +
           "_[0-9]+\\.tmp \\| /usr/local/bin/kubectl exec -i db-mysql-0 -norvex-system -- sh -c "
           "'IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysql -hmysqlhost -uroot'";
  };
  auto yaml = [&](const std::string& f) { return "/usr/local/bin/kubectl  apply -f " + tmp + "/" + f + "_[0-9]+\\.tmp"; };
  EXPECT_THAT(dryRunLines(),
              ElementsAre(MatchesRegex(sql("auth.sql")), MatchesRegex(sql("cloudform.sql")),
                          MatchesRegex(sql("meridel.sql")), MatchesRegex(sql("audit.sql")),
                          MatchesRegex(yaml("ingress.yml")), MatchesRegex(yaml("meridel.yml")),
                          MatchesRegex(yaml("cloudform.yml")), MatchesRegex(yaml("auth.yml"))));

  // Only the ingress's map carries the derived key.
  EXPECT_THAT(rendered("ingress.yml"), HasSubstr("ingress: [console.example.com]\n"));
  // The untouched placeholder shows that INGRESS_DOMAIN was added to a map used for the ingress
  // alone, not to the shared configuration.
  for (const char* other : {"meridel.yml", "cloudform.yml", "auth.yml"}) {
    EXPECT_THAT(rendered(other), HasSubstr("ingress: [{{INGRESS_DOMAIN}}]\n")) << other;
  }
}

TEST_F(PlatformRun, AddressGivesEmptyIngressDomain) {
  ASSERT_FALSE(cfg_.Set("URL_DOMAIN", "10.1.2.3:30080"));
  ASSERT_FALSE(runTask(runner_, cfg_));
  // Empty brackets mean the key was set to an empty string; had it been missing, the placeholder
  // would still be there.
  EXPECT_THAT(rendered("ingress.yml"), HasSubstr("ingress: []\n"));
}

TEST_F(PlatformRun, FailedManifestStopsTheRestButNotAFailedScript) {
  // Both groups fail in one run. The missing script is passed over, so meridel.sql moves up to
  // index 1, while the missing manifest ends the task right after the ingress at index 3.
  fs::remove(dir_ + "/data/sql/cloudform.sql");
  fs::remove(dir_ + "/data/yaml/meridel.yml");

  Error err = runTask(runner_, cfg_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("meridel.yml"));

  const auto lines = dryRunLines();
  ASSERT_EQ(lines.size(), 4u);  // three scripts and the ingress
  EXPECT_THAT(lines[1], HasSubstr("/meridel.sql_"));
  EXPECT_THAT(lines[3], HasSubstr("/ingress.yml_"));
  // Both manifests come after meridel.yml in the order and must not even be rendered.
  EXPECT_EQ(rendered("cloudform.yml"), "");
  EXPECT_EQ(rendered("auth.yml"), "");
}

}  // namespace
}  // namespace orvex::installer
