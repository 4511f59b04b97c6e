/*
 * Checks how configuration values are looked up: a snapshot of the environment first, then the
 * caller's fallback, then the default from the key table. Get reads the snapshot and not the live
 * environment, so a test that calls setenv itself must call TakeEnvSnapshot before the change
 * shows. Set updates both the snapshot and the environment.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <set>

#include "core/config_keys.h"

namespace orvex::taskrunner {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables go before the snapshot is taken, otherwise values from the developer's shell
    // would stay in it.
    for (const char* k : {"DATA_PATH", "MOD", "URL_DOMAIN", "K8S_VIP", "HTTP_PROTOCOL"}) ::unsetenv(k);
    TakeEnvSnapshot();
  }
  // The snapshot is shared by the process, so it is reset again for whatever test comes next.
  void TearDown() override { SetUp(); }
  EnvConfigAdapter cfg;
};

TEST_F(ConfigTest, SetButEmptyIsNotUnset) {
  EXPECT_EQ(cfg.Get("DATA_PATH"), "/data");
  ::setenv("DATA_PATH", "", 1);
  TakeEnvSnapshot();
  EXPECT_EQ(cfg.Get("DATA_PATH"), "");
}

TEST_F(ConfigTest, Fallbacks) {
  // The caller's fallback beats the default "/data" of the table, and with several fallbacks the
  // first one is taken.
  EXPECT_EQ(cfg.Get("DATA_PATH", {"/mnt"}), "/mnt");
  EXPECT_EQ(cfg.Get("DATA_PATH", {"/first", "/second"}), "/first");
  EXPECT_EQ(cfg.Get("MOD"), "");
  EXPECT_EQ(cfg.Get("K8S_VIP"), "");  // documented without a default
  EXPECT_EQ(cfg.Get("NOT_A_KEY", {"x"}), "x");
  ::setenv("HTTP_PROTOCOL", "https", 1);
  TakeEnvSnapshot();
  EXPECT_EQ(cfg.Get("HTTP_PROTOCOL", {"ftp"}), "https");
  EXPECT_EQ(cfg.Get("http_protocol"), "");  // names match exactly, case included
}

TEST_F(ConfigTest, SetReachesLaterGetsAndChildren) {
  ASSERT_FALSE(cfg.Set("URL_DOMAIN", "portal.example.test"));
  EXPECT_EQ(cfg.Get("URL_DOMAIN"), "portal.example.test");
  // A child shell sees real environment variables and not the snapshot, so this proves that Set
  // also reached the environment.
  FILE* p = ::popen("printf %s \"$URL_DOMAIN\"", "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "portal.example.test");
}

TEST_F(ConfigTest, RefusedSetKeepsSnapshot) {
  Error err = cfg.Set("BAD=NAME", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "setenv: invalid argument");
  // The name was refused by setenv, and the snapshot must not hold a value that the environment
  // lacks.
  EXPECT_EQ(cfg.Get("BAD=NAME"), "");
}

TEST_F(ConfigTest, ChangesOutsideSetAreNotSeen) {
  ::setenv("K8S_VIP", "10.0.0.1", 1);
  EXPECT_EQ(cfg.Get("K8S_VIP"), "");
}

TEST_F(ConfigTest, AllIsFreshAndComplete) {
  ConfigMap all = cfg.All();
  // Every key of the table once, and nothing else.
  std::set<std::string> names;
  for (const auto& k : AllConfigKeys()) names.insert(k.name());
  std::set<std::string> got;
  for (const auto& [k, v] : all) got.insert(k);
  EXPECT_EQ(got, names);
  // MOD can be read through Get but has no row in the key table, so All leaves it out.
  EXPECT_EQ(all.count("MOD"), 0u);
  EXPECT_EQ(all["PEMBA_ENABLED"], "2");
  EXPECT_EQ(all["TAVIRA_DEFAULT_SOTRAGE_CLASS"], "local-path-storage");
  // Writing to the returned map must touch neither the snapshot nor the next map.
  all["DATA_PATH"] = "/changed";
  EXPECT_EQ(cfg.Get("DATA_PATH"), "/data");
  EXPECT_EQ(cfg.All()["DATA_PATH"], "/data");
}

}  // namespace
}  // namespace orvex::taskrunner
