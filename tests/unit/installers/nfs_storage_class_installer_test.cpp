/*
 * Checks the NFS storage class task from its gate to its dry-run output. PreCheck is called
 * directly with several hosts, while the run tests go through PackageFixture, which renders the
 * manifest into a scratch directory and records commands instead of executing them. A run is
 * judged by both the rendered text and the recorded lines.
 */
#include "installers/platform/nfs_storage_class_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using ::testing::HasSubstr;
using testing::MapConfig;

TEST(NfsStorageClassPreCheck, AnyNonEmptyHostRuns) {
  NfsStorageClassInstaller runner;
  // A single space counts as configured, because the value is neither trimmed nor validated as an
  // address.
  for (const char* host : {"10.0.0.9", " ", "nfs.example"}) {
    MapConfig cfg = MapConfig(ConfigMap{{"NFS_HOST", host}});
    EXPECT_FALSE(runner.PreCheck(ostool::Context::Background(), cfg).err) << "[" << host << "]";
  }
  // Unset and empty give the same result: skip is set together with an error that carries the
  // reason.
  for (MapConfig cfg : {MapConfig(), MapConfig(ConfigMap{{"NFS_HOST", ""}})}) {
    auto r = runner.PreCheck(ostool::Context::Background(), cfg);
    EXPECT_TRUE(r.skip);
    EXPECT_EQ(r.err, Error("NFS_HOST not configured, nfs-storageClass install skip"));
  }
}

class NfsStorageClassRun : public testing::PackageFixture {};

TEST_F(NfsStorageClassRun, ClientGetsTheConfiguration) {
  testutil::WriteFile(dir_ + "/data/yaml/nfs-client.yml", "server: {{NFS_HOST}}\npath: {{NFS_ROOT}}\n");
  MapConfig cfg = MapConfig(ConfigMap{{"NFS_HOST", "10.0.0.9"}, {"NFS_ROOT", "/export"}});
  NfsStorageClassInstaller runner;
  ASSERT_FALSE(runTask(runner, cfg));
  EXPECT_EQ(rendered("nfs-client.yml"), "server: 10.0.0.9\npath: /export\n");
  ASSERT_EQ(dryRunLines().size(), 1u);
  EXPECT_THAT(dryRunLines()[0], HasSubstr(" apply -f "));
}

TEST_F(NfsStorageClassRun, MissingClientManifestFails) {
  MapConfig cfg = MapConfig(ConfigMap{{"NFS_HOST", "10.0.0.9"}});
  NfsStorageClassInstaller runner;
  EXPECT_TRUE(runTask(runner, cfg));
  // The failure comes before any apply is recorded.
  EXPECT_TRUE(dryRunLines().empty());
}

}  // namespace
}  // namespace orvex::installer
