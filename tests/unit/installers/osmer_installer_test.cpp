/*
 * Exercises the osmer task: first the helpers that derive its template values and component list,
 * then whole dry runs. The run tests fill a temporary package with templates that print the
 * derived keys, run the task, and read back the rendered copies and the recorded commands.
 * Expected order is SQL scripts, then component manifests, then one patch of the Prometheus
 * object. Deleting a template is how the tests make a single step fail.
 */
#include "installers/platform/osmer_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MapConfig;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// A strict decoder: standard alphabet, "=" padding, no line breaks.
std::string base64Decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(in.size() % 4, 0u) << in;
  std::string out;
  unsigned bits = 0;
  int n = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    EXPECT_NE(v, std::string::npos) << "not in the standard alphabet: " << c;
    bits = (bits << 6) | static_cast<unsigned>(v);
    n += 6;
    if (n >= 8) {
      n -= 8;
      out += static_cast<char>((bits >> n) & 0xff);
    }
  }
  return out;
}

TEST(OsmerAlertCallbackData, DecodesToTheAlertEntry) {
  struct Case {
    std::string protocol, domain, target;
  };
  const Case cases[] = {
      {"http", "10.1.2.3:8080", "10.1.2.3:8080"},  // the port stays
      {"https", "tavira.example.com", "tavira.example.com"},
      {"http", "", ""},  // unset domain: an empty target
      {"", "h", "h"},
  };
  for (const auto& c : cases) {
    // The whole decoded text is compared, so indentation counts, as does the absence of a newline
    // after the target.
    const std::string decoded = base64Decode(osmerAlertCallbackData(c.protocol, c.domain));
    EXPECT_EQ(decoded, "- path_prefix: /alertmanager\n  scheme: " + c.protocol +
                           "\n  timeout: 10s\n  api_version: v1\n  static_configs:\n  - targets:\n    - " + c.target)
        << c.domain;
  }
  // Both paddings and no line break in a long value.
  const std::string longDomain(200, 'a');
  const std::string enc = osmerAlertCallbackData("http", longDomain);
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_THAT(base64Decode(enc), ::testing::EndsWith("    - " + longDomain));
}

// The alias is the host part of URL_DOMAIN when that passes as a host name, and otherwise the
// fixed placeholder. "tavira.example.com:8443" loses its port first, while ":8080" has nothing
// left before the colon and falls back.
TEST(OsmerAliasHostname, HostNamesOnly) {
  struct Case {
    const char* domain;
    const char* alias;
  };
  const Case cases[] = {
      {"10.1.2.3:8443", "no.need.alias"},
      {"10.1.2.3", "no.need.alias"},
      {"tavira.example.com:8443", "tavira.example.com"},
      {"tavira.example.com", "tavira.example.com"},
      {"host.1", "no.need.alias"},  // last label all digits
      {"", "no.need.alias"},
      {":8080", "no.need.alias"},
      {"localhost", "localhost"},
  };
  for (const auto& c : cases) {
    MapConfig cfg = MapConfig(ConfigMap{{"URL_DOMAIN", c.domain}});
    EXPECT_EQ(osmerAliasHostname(cfg), c.alias) << c.domain;
  }
  MapConfig unset;
  EXPECT_EQ(osmerAliasHostname(unset), "no.need.alias");
}

TEST(OsmerComponents, LogExportersOnlyWithIrlo) {
  const std::vector<std::string> six = {"osmer",          "osmer-agent",         "osmer-alarm", "osmer-alertmanager",
                                        "osmer-operator", "osmer-alert-callback"};
  std::vector<std::string> eight = six;
  eight.insert(eight.end(), {"osmer-agent-irlo", "es-prometheus-exporter"});

  EXPECT_EQ(osmerComponents(MapConfig()), six);
  // Only the exact text "1" turns the two extra components on; there is no trimming or numeric
  // parsing, so " 1" and "01" leave the list at six.
  for (const char* v : {"0", "", "true", " 1", "01"}) {
    EXPECT_EQ(osmerComponents(MapConfig(ConfigMap{{"IRLO_ENABLED", v}})), six) << v;
  }
  EXPECT_EQ(osmerComponents(MapConfig(ConfigMap{{"IRLO_ENABLED", "1"}})), eight);
}

// Starts with a space although the kubectl prefix already ends in one, so the full command has two
// spaces in a row. The tests compare it exactly, quoting included.
const char* const patchTail =
    " -nmonitoring patch prometheus k8s --type=\"merge\" "
    "-p='{\"spec\":{\"additionalAlertManagerConfigs\":{\"key\":\"osmer-prometheus-additional.yaml\","
    "\"name\":\"osmer-additional-alert-configs\"}}}'";

// Provides the four SQL scripts and all eight manifests, including the two optional ones. A
// manifest that is not rendered was therefore left out by the configuration, unless the test
// itself deleted its file.
class OsmerRun : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    for (const char* sql : {"osmer.sql", "osmer_tpl.sql", "osmer_exporter.sql", "osmer_metric.sql"}) {
      testutil::WriteFile(dir_ + "/data/sql/" + sql, keysTemplate(sql));
    }
    for (const auto& c : osmerComponents(MapConfig(ConfigMap{{"IRLO_ENABLED", "1"}}))) {
      testutil::WriteFile(dir_ + "/data/yaml/" + c + ".yml", keysTemplate(c));
    }
  }

  // The brackets make the three outcomes distinguishable: a value, an empty value "[]", or a
  // placeholder left as it was because the key was not in the map at rendering time.
  static std::string keysTemplate(const std::string& name) {
    return "file: " + name +
           "\nnow: [{{NOW_TIME}}]\ncallback: [{{OSMER_ALERT_CALLBACK_DATA}}]\nalias: [{{ALIAS_HOSTNAME}}]\n";
  }

  // Reduces the recorded commands to one word each, in order, so a test can state the sequence
  // without paths or random suffixes. An unrecognised command is kept whole, which makes it fail
  // the comparison and show up in the message.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& l : dryRunLines()) {
      if (l.find(" apply -f ") != std::string::npos) {
        out.push_back("yaml");
      } else if (l.find(" exec -i db-mysql-0 ") != std::string::npos) {
        out.push_back("sql");
      } else if (l.find(" patch prometheus ") != std::string::npos) {
        out.push_back("patch");
      } else {
        out.push_back(l);
      }
    }
    return out;
  }

  MapConfig cfg_ = MapConfig(ConfigMap{{"URL_DOMAIN", "tavira.example.com:8443"},
                                      {"HTTP_PROTOCOL", "https"},
                                      {"TAVIRA_NAMESPACE", "orvex-system"},
                                      {"DB_PASSWORD", "pw"}});
  OsmerInstaller runner_;
};

TEST_F(OsmerRun, DryRunRecordsScriptsManifestsAndPatchInOrder) {
  // The two clock readings bracket the run. Both are cut to whole seconds below, so a NOW_TIME in
  // seconds taken in between satisfies both bounds even when the run stays within one second.
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(runTask(runner_, cfg_));
  const auto after = std::chrono::system_clock::now();

  EXPECT_THAT(kinds(),
              ElementsAre("sql", "sql", "sql", "sql", "yaml", "yaml", "yaml", "yaml", "yaml", "yaml", "patch"));
  const auto lines = dryRunLines();
  EXPECT_EQ(lines.back(), std::string("/usr/local/bin/kubectl ") + patchTail);

  // NOW_TIME and the callback data reach the scripts; the alias comes later.
  const std::string sql = rendered("osmer.sql");
  // The offset 6 is the length of "now: [", and stoll stops at the closing bracket.
  const long long now = std::stoll(sql.substr(sql.find("now: [") + 6));
  const long long start = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  const long long end = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count();
  EXPECT_GE(now, start);
  EXPECT_LE(now, end);  // taken during the run
  EXPECT_THAT(sql, HasSubstr("callback: [" + osmerAlertCallbackData("https", "tavira.example.com:8443") + "]"));
  // The placeholder survives in the script because the alias is not yet in the map when SQL is
  // rendered; the manifests below do get it.
  EXPECT_THAT(sql, HasSubstr("alias: [{{ALIAS_HOSTNAME}}]"));
  for (const char* f : {"osmer.yml", "osmer-alert-callback.yml"}) {
    EXPECT_THAT(rendered(f), HasSubstr("alias: [tavira.example.com]")) << f;
    EXPECT_THAT(rendered(f), HasSubstr("callback: [" + osmerAlertCallbackData("https", "tavira.example.com:8443")))
        << f;
  }
  // Its template exists in the package, so the empty result shows that the component was not
  // selected.
  EXPECT_EQ(rendered("osmer-agent-irlo.yml"), "");
}

TEST_F(OsmerRun, PatchFollowsKubeconfig) {
  // The patch has to use the kubectl prefix given to the run, not a fixed path; otherwise it could
  // address a different cluster than the applies.
  ASSERT_FALSE(runTask(runner_, cfg_, common::KubeCmdFor(MapConfig(ConfigMap{{"KUBECONFIG", "/root/.kube/config"}}))));
  EXPECT_EQ(dryRunLines().back(), std::string("kubectl --kubeconfig=/root/.kube/config ") + patchTail);
}

TEST_F(OsmerRun, IrloAddsTwoManifestsLast) {
  ASSERT_FALSE(cfg_.Set("IRLO_ENABLED", "1"));
  ASSERT_FALSE(runTask(runner_, cfg_));
  const auto lines = dryRunLines();
  // Four scripts, eight manifests and the patch. The scripts take indexes 0 to 3 and the fixed
  // manifests 4 to 9, which puts the optional ones at 10 and 11.
  ASSERT_EQ(lines.size(), 4u + 8u + 1u);
  EXPECT_THAT(rendered("osmer-agent-irlo.yml"), StartsWith("file: osmer-agent-irlo\n"));
  EXPECT_THAT(rendered("es-prometheus-exporter.yml"), StartsWith("file: es-prometheus-exporter\n"));
  // Applied after the six fixed ones: their rendered files are the last two applies.
  EXPECT_THAT(lines[10], HasSubstr("/osmer-agent-irlo.yml_"));
  EXPECT_THAT(lines[11], HasSubstr("/es-prometheus-exporter.yml_"));
}

// A missing script or side manifest costs only its own command: three scripts and five manifests
// remain, and the patch still runs.
TEST_F(OsmerRun, FailedSqlAndSideComponentDoNotFailTheTask) {
  fs::remove(dir_ + "/data/sql/osmer_tpl.sql");
  fs::remove(dir_ + "/data/yaml/osmer-alarm.yml");
  ASSERT_FALSE(runTask(runner_, cfg_));
  EXPECT_THAT(kinds(), ElementsAre("sql", "sql", "sql", "yaml", "yaml", "yaml", "yaml", "yaml", "patch"));
  // This component follows the failed osmer-alarm in the list, so the loop went on past the
  // failure.
  EXPECT_NE(rendered("osmer-alertmanager.yml"), "");
}

// The osmer manifest is first in the list and the others depend on its success: when it fails, no
// later component is rendered and the patch is not sent. The scripts have already been recorded by
// then.
TEST_F(OsmerRun, FailedMainComponentEndsTheTaskWithoutPatch) {
  fs::remove(dir_ + "/data/yaml/osmer.yml");
  Error err = runTask(runner_, cfg_);
  EXPECT_TRUE(err);
  EXPECT_THAT(kinds(), ElementsAre("sql", "sql", "sql", "sql"));
  EXPECT_EQ(rendered("osmer-agent.yml"), "");
}

}  // namespace
}  // namespace orvex::installer
