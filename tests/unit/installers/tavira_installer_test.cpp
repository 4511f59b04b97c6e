/*
 * Covers what surrounds the run of the tavira task: the ordered list of its components, the
 * default filled into its configuration, its check, and the registry that finds a runner by task
 * name. The first three work on in-memory configurations. The last one has to call
 * RegisterPlatformInstallers before it asks NewTask for a runner.
 */
#include "installers/platform/tavira_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <typeinfo>

#include "installers/platform/dunmo_installer.h"
#include "installers/platform/fenra_installer.h"
#include "installers/platform/mysql_cluster_installer.h"
#include "installers/platform/mysql_installer.h"
#include "installers/platform/pipeline_installer.h"
#include "installers/platform/platform_installer.h"
#include "installers/platform/redis_installer.h"
#include "installers/platform/varro_installer.h"
#include "installers/register_all.h"
#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using ::testing::ElementsAre;
using testing::MapConfig;

// Only the third component depends on MYSQL_CLUSTER_ENABLED, and only exactly "1" selects the
// cluster: "true" and " 1" still give mysql. ElementsAre compares the order too.
TEST(TaviraComponents, DatabaseFollowsTheClusterSwitch) {
  struct Case {
    const char* value;  // null: unset
    const char* database;
  };
  for (const Case& c : {Case{"1", "mysql-cluster"}, Case{"true", "mysql"}, Case{nullptr, "mysql"},
                        Case{"0", "mysql"}, Case{" 1", "mysql"}}) {
    MapConfig cfg = c.value ? MapConfig({{"MYSQL_CLUSTER_ENABLED", c.value}}) : MapConfig();
    EXPECT_THAT(taviraComponents(cfg), ElementsAre("harbor", "nfs-storageclass", c.database, "redis", "platform",
                                                   "dunmo", "osmer", "irlo", "pemba"))
        << (c.value ? c.value : "unset");
  }
}

TEST(TaviraDefaults, UrlDomainFromVipOnlyWhenEmpty) {
  MapConfig unset({{"K8S_VIP", "192.0.2.10"}});
  EXPECT_EQ(&setDefaultForConfig(unset), &unset);
  EXPECT_EQ(unset.Get("URL_DOMAIN"), "192.0.2.10");

  MapConfig empty({{"K8S_VIP", "192.0.2.10"}, {"URL_DOMAIN", ""}});
  setDefaultForConfig(empty);
  EXPECT_EQ(empty.Get("URL_DOMAIN"), "192.0.2.10");

  MapConfig set({{"K8S_VIP", "192.0.2.10"}, {"URL_DOMAIN", "console.example.com:30080"}});
  setDefaultForConfig(set);
  EXPECT_EQ(set.Get("URL_DOMAIN"), "console.example.com:30080");
}

// With no key set at all the check neither skips nor fails. A key that is set but empty is a
// different case: an empty DB_PASSWORD makes this same check return an error.
TEST(TaviraPreCheck, AlwaysPasses) {
  MapConfig cfg;
  auto [skip, err] = TaviraInstaller().PreCheck(ostool::Context::Background(), cfg);
  EXPECT_FALSE(skip);
  EXPECT_FALSE(err);
}

TEST(PlatformRegistration, EveryTaskHasItsRunner) {
  RegisterPlatformInstallers();
  auto is = [](const char* name, const std::type_info& type) {
    auto runner = taskrunner::NewTask(name);
    // Given a reference to a polymorphic object, typeid yields the type the object really has;
    // given the pointer, it would yield only the pointer's type.
    const taskrunner::TaskRunner& r = *runner;
    return typeid(r) == type;
  };
  EXPECT_TRUE(is("tavira", typeid(TaviraInstaller)));
  EXPECT_TRUE(is("platform", typeid(PlatformInstaller)));
  EXPECT_TRUE(is("varro", typeid(VarroInstaller)));
  EXPECT_TRUE(is("fenra", typeid(FenraInstaller)));
  EXPECT_TRUE(is("dunmo", typeid(DunmoInstaller)));
  EXPECT_TRUE(is("pipeline", typeid(PipelineInstaller)));
  EXPECT_TRUE(is("mysql", typeid(MysqlInstaller)));
  EXPECT_TRUE(is("mysql-cluster", typeid(MysqlClusterInstaller)));
  EXPECT_TRUE(is("redis", typeid(RedisInstaller)));
}

}  // namespace
}  // namespace orvex::installer
