/*
 * Checks that the pemba task runs only when PEMBA_ENABLED is exactly "1", and otherwise asks for a
 * skip with a fixed message.
 */
#include "installers/platform/pemba_installer.h"

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using testing::MapConfig;
using testing::writeAll;

// The run links tools into /usr/local/bin: it is tested in the sandbox.
TEST(PembaPreCheck, OnlyExactlyOneRuns) {
  pembaInstaller runner;
  MapConfig on = MapConfig(ConfigMap{{"PEMBA_ENABLED", "1"}});
  EXPECT_FALSE(runner.PreCheck(ostool::Context::Background(), on).err);
  // Near misses such as "01" and " 1" rule out number parsing and trimming; "2" rules out treating
  // every nonzero value as on.
  for (const char* v : {"2", "0", "01", " 1", "true", ""}) {
    MapConfig cfg = MapConfig(ConfigMap{{"PEMBA_ENABLED", v}});
    auto r = runner.PreCheck(ostool::Context::Background(), cfg);
    EXPECT_TRUE(r.skip) << "[" << v << "]";
    EXPECT_EQ(r.err, Error("PEMBA_ENABLED not configured, pemba install skip"));
  }
}

}  // namespace
}  // namespace orvex::installer
