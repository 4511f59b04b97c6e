/*
 * Checks when the harbor task runs, how its address settings are completed and which values are
 * derived from them. The address cases share one test body: completeHarborAddress first fills gaps
 * in the configuration itself, then harborValues reads that configuration and returns a map with
 * the TLS and node-port keys added. The remaining tests call harborTLSCommonName and harborValues
 * directly, without the completion step.
 */
#include "installers/platform/harbor_installer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "core/config_keys.h"
#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using testing::MapConfig;

TEST(HarborPreCheck, OnlyExactlyOneRuns) {
  HarborInstaller runner;
  for (const char* v : {"1"}) {
    MapConfig cfg = MapConfig(ConfigMap{{"HARBOR_ENABLED", v}});
    auto r = runner.PreCheck(ostool::Context::Background(), cfg);
    EXPECT_FALSE(r.err) << v;
  }
  // The value is compared as a whole string, neither trimmed nor read as a number, so "01" and "
  // 1" skip just as "0" does.
  for (const char* v : {"0", "", "true", " 1", "1 ", "01"}) {
    MapConfig cfg = MapConfig(ConfigMap{{"HARBOR_ENABLED", v}});
    auto r = runner.PreCheck(ostool::Context::Background(), cfg);
    // The brackets make blanks and the empty value visible in a failure message.
    EXPECT_TRUE(r.skip) << "[" << v << "]";
    EXPECT_EQ(r.err, Error("harbor install is not enabled, skip ...")) << "[" << v << "]";
  }
}

// One row of the address test: the configuration put in and what must come out.
struct AddressCase {
  const char* name;
  ConfigMap env;
  // Expected configuration after the completion; nullopt: the key stays unset.
  std::optional<std::string> hostname;
  std::string url;
  std::string commonName;
  // "harbor-tls" only when both the certificate and the key are set, otherwise empty.
  std::string tlsSecret;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class HarborAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(HarborAddress, CompletesConfigurationAndDerivesTLSKeys) {
  const AddressCase& c = GetParam();
  MapConfig cfg = MapConfig(c.env);
  // Changes cfg in place and returns an error that tests false on success. The checks below mean
  // nothing after a failure, hence ASSERT.
  ASSERT_FALSE(completeHarborAddress(cfg));

  // Completed values live in the configuration, where later tasks read them.
  if (c.hostname) {
    EXPECT_EQ(cfg.Get("HARBOR_HOSTNAME"), *c.hostname);
  } else {
    // Counting the key tells an unset host name from one set to the empty string, which
    // NodePortLeavesEmptyHostEmpty expects to stay in place.
    EXPECT_EQ(cfg.All().count("HARBOR_HOSTNAME"), 0u) << "hostname must not be set in node-port mode";
  }
  EXPECT_EQ(cfg.Get("HARBOR_EXTERNAL_URL"), c.url);

  // Must follow the completion, since the common name comes from the URL that step may just have
  // filled in.
  ConfigMap values = harborValues(cfg);
  EXPECT_EQ(values["HARBOR_EXTERNAL_URL"], c.url);
  EXPECT_EQ(values["HARBOR_TLS_COMMON_NAME"], c.commonName);
  // Unlike operator[], at() throws on a missing key. With operator[] an absent secret would read
  // as empty and pass wherever "" is expected.
  EXPECT_EQ(values.at("HARBOR_TLS_SECRET"), c.tlsSecret);
  // The three ports are the same in every case, ingress included; 30443 is also the one put into a
  // URL derived from K8S_VIP.
  EXPECT_EQ(values["HARBOR_NODEPORT"], "30443");
  EXPECT_EQ(values["HARBOR_NODEPORT_INSECURITY"], "30080");
  EXPECT_EQ(values["HARBOR_NODEPORT_NOTARY"], "30043");
}

const std::string fallback = taskrunner::kRegistryFallbackHost;

INSTANTIATE_TEST_SUITE_P(
    Cases, HarborAddress,
    ::testing::Values(
        AddressCase{"IngressFillsHostAndURL",
                    {{"HARBOR_EXPOSE_TYPE", "ingress"}, {"HARBOR_HOSTNAME", ""}, {"HARBOR_EXTERNAL_URL", ""}},
                    fallback,
                    "https://" + fallback,
                    fallback,
                    ""},
        AddressCase{
            "IngressKeepsGivenHostForURL",
            {{"HARBOR_EXPOSE_TYPE", "ingress"}, {"HARBOR_HOSTNAME", "hub.example.com"}, {"HARBOR_EXTERNAL_URL", ""}},
            "hub.example.com",
            "https://hub.example.com",
            "hub.example.com",
            ""},
        AddressCase{"IngressKeepsGivenURL",
                    {{"HARBOR_EXPOSE_TYPE", "ingress"}, {"HARBOR_EXTERNAL_URL", "https://a.example:8443"}},
                    fallback,
                    "https://a.example:8443",
                    "a.example",
                    ""},
        AddressCase{"NodePortDerivesURLFromVIP",
                    {{"HARBOR_EXPOSE_TYPE", "nodePort"}, {"HARBOR_EXTERNAL_URL", ""}, {"K8S_VIP", "10.0.0.5"}},
                    std::nullopt,
                    "https://10.0.0.5:30443",
                    "10.0.0.5",
                    ""},
        AddressCase{"CapitalIngressIsNodePort",
                    {{"HARBOR_EXPOSE_TYPE", "Ingress"}, {"HARBOR_EXTERNAL_URL", ""}, {"K8S_VIP", "10.0.0.5"}},
                    std::nullopt,
                    "https://10.0.0.5:30443",
                    "10.0.0.5",
                    ""},
        AddressCase{"NodePortLeavesEmptyHostEmpty",
                    {{"HARBOR_HOSTNAME", ""}, {"HARBOR_EXTERNAL_URL", ""}, {"K8S_VIP", "10.0.0.5"}},
                    "",
                    "https://10.0.0.5:30443",
                    "10.0.0.5",
                    ""},
        AddressCase{"HttpPrefixIsNotDropped",
                    {{"HARBOR_EXTERNAL_URL", "http://reg.example:80"}},
                    std::nullopt,
                    "http://reg.example:80",
                    "http",
                    ""},
        AddressCase{"PathWithoutPortIsKeptWhole",
                    {{"HARBOR_EXTERNAL_URL", "https://host.example/path/x"}},
                    std::nullopt,
                    "https://host.example/path/x",
                    "host.example/path/x",
                    ""},
        AddressCase{"UpperCaseSchemeIsNotDropped",
                    {{"HARBOR_EXTERNAL_URL", "HTTPS://host.example"}},
                    std::nullopt,
                    "HTTPS://host.example",
                    "HTTPS",
                    ""},
        AddressCase{
            "BothTLSKeysGiveSecret",
            {{"HARBOR_EXTERNAL_URL", "https://h.example"}, {"HARBOR_TLS_CA_CRT", "crt"}, {"HARBOR_TLS_CA_KEY", "key"}},
            std::nullopt,
            "https://h.example",
            "h.example",
            "harbor-tls"},
        AddressCase{"OnlyCrtGivesNoSecret",
                    {{"HARBOR_EXTERNAL_URL", "https://h.example"}, {"HARBOR_TLS_CA_CRT", "crt"}},
                    std::nullopt,
                    "https://h.example",
                    "h.example",
                    ""},
        AddressCase{"OnlyKeyGivesNoSecret",
                    {{"HARBOR_EXTERNAL_URL", "https://h.example"}, {"HARBOR_TLS_CA_KEY", "key"}},
                    std::nullopt,
                    "https://h.example",
                    "h.example",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HarborTLSCommonName, CutsAtFirstColonAfterTheHttpsPrefix) {
  EXPECT_EQ(harborTLSCommonName(""), "");
  EXPECT_EQ(harborTLSCommonName("https://"), "");
  EXPECT_EQ(harborTLSCommonName("https://[::1]:30443"), "[");
  EXPECT_EQ(harborTLSCommonName("host:1:2"), "host");
  EXPECT_EQ(harborTLSCommonName("https://https://x"), "https");
}

TEST(HarborValues, CarryTheWholeConfigurationAndOverrideNothingElse) {
  MapConfig cfg = MapConfig(ConfigMap{
      {"HARBOR_EXTERNAL_URL", "https://h.example"}, {"TAVIRA_NAMESPACE", "ns1"}, {"HARBOR_ADMIN_PASSWORD", "pw"}});
  ConfigMap values = harborValues(cfg);
  EXPECT_EQ(values["TAVIRA_NAMESPACE"], "ns1");
  EXPECT_EQ(values["HARBOR_ADMIN_PASSWORD"], "pw");
  // Three given keys plus five added ones: the common name, the TLS secret and three node ports.
  // The URL was already given, so it adds nothing to the count.
  EXPECT_EQ(values.size(), 3u + 5u);
}

}  // namespace
}  // namespace orvex::installer
