#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/taskrunner.h"
#include "gauge_component.h"
#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using testing::MapConfig;

// The run reads the same key table as check: its own default, its gate, and the
// keys that may not be empty.
class ComponentRecipe : public testing::PackageFixture {};

TEST_F(ComponentRecipe, TheRunReadsItsKeyTable) {
  testutil::WriteFile(dir_ + "/data/yaml/gauge.yml", "root: {{GAUGE_ROOT}}\nns: {{TAVIRA_NAMESPACE}}\n");
  testing::GaugeInstaller gauge;
  const ostool::Context ctx = ostool::Context::Background();

  MapConfig off;
  auto r = gauge.PreCheck(ctx, off);
  EXPECT_TRUE(r.skip);
  EXPECT_EQ(r.err, Error("PEMBA_ENABLED not configured, gauge install skip"));

  MapConfig empty(ConfigMap{{"PEMBA_ENABLED", "1"}, {"TAVIRA_NAMESPACE", ""}});
  r = gauge.PreCheck(ctx, empty);
  EXPECT_FALSE(r.skip);
  EXPECT_EQ(r.err, Error("TAVIRA_NAMESPACE is set but empty; unset it for its default or give it a value"));

  MapConfig on(ConfigMap{{"PEMBA_ENABLED", "1"}, {"TAVIRA_NAMESPACE", "orvex-system"}});
  EXPECT_FALSE(gauge.PreCheck(ctx, on).err);
  ASSERT_FALSE(runTask(gauge, on));
  EXPECT_EQ(rendered("gauge.yml"), "root: /srv/gauge\nns: orvex-system\n");

  EXPECT_EQ(dryRunLines().size(), 1u);

  // A value set overrides the task's own default.
  on.vars["NFS_ROOT"] = "/export";
  EXPECT_EQ(gauge.Files(on).front().keys.at("GAUGE_ROOT"), "/export");
}

}  // namespace
}  // namespace orvex::installer
