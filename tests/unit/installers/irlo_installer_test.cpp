/*
 * Covers only the decision whether the irlo task runs: the exact string "1" lets it through, and
 * the other settings tried give a skip together with a fixed message.
 */
#include "installers/platform/irlo_installer.h"

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using testing::MapConfig;
using testing::writeAll;

// The run prepares the host (sysctl, /etc/rc.d, DATA_PATH): it is tested in the sandbox.
TEST(IrloPreCheck, OnlyExactlyOneRuns) {
  irloInstaller runner;
  MapConfig on = MapConfig(ConfigMap{{"IRLO_ENABLED", "1"}});
  EXPECT_FALSE(runner.PreCheck(ostool::Context::Background(), on).err);
  // The first configuration lacks the key and the last holds an empty value; both must skip with
  // the same message.
  for (MapConfig cfg :
       {MapConfig(), MapConfig(ConfigMap{{"IRLO_ENABLED", "0"}}), MapConfig(ConfigMap{{"IRLO_ENABLED", "yes"}}),
        MapConfig(ConfigMap{{"IRLO_ENABLED", " 1"}}), MapConfig(ConfigMap{{"IRLO_ENABLED", ""}})}) {
    auto r = runner.PreCheck(ostool::Context::Background(), cfg);
    EXPECT_TRUE(r.skip) << cfg.Get("IRLO_ENABLED");
    EXPECT_EQ(r.err, Error("IRLO_ENABLED not configured, irlo install skip"));
  }
}

}  // namespace
}  // namespace orvex::installer
