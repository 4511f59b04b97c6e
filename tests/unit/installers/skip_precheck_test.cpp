/*
 * Calls PreCheck on the platform installers with in-memory configurations and compares the skip
 * flag and the error that come back. The two are separate answers: a task that is switched off
 * returns skip together with an error that holds the reason, while a task with an empty required
 * value returns an error without skip. Both tests walk a table of factories and expectations, and
 * RunTask is never called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>
#include <memory>

#include "installers/platform/dunmo_installer.h"
#include "installers/platform/fenra_installer.h"
#include "installers/platform/harbor_installer.h"
#include "installers/platform/irlo_installer.h"
#include "installers/platform/mysql_cluster_installer.h"
#include "installers/platform/mysql_installer.h"
#include "installers/platform/nfs_installer.h"
#include "installers/platform/nfs_storage_class_installer.h"
#include "installers/platform/osmer_installer.h"
#include "installers/platform/pemba_installer.h"
#include "installers/platform/pipeline_installer.h"
#include "installers/platform/platform_installer.h"
#include "installers/platform/redis_installer.h"
#include "installers/platform/tavira_installer.h"
#include "installers/platform/varro_installer.h"
#include "platform_fixture.h"

namespace orvex::installer {
namespace {

using taskrunner::ConfigMap;
using testing::MapConfig;

// The switch-guarded runners run for exactly "1" and skip for anything else,
// unset included, naming their switch. Their runs prepare the host, so they are
// tested in the sandbox.
TEST(SwitchedPreCheck, OnlyExactlyOneRuns) {
  // One row per switch-guarded runner. The table holds a factory instead of a runner, so the
  // object is made only when its row is reached.
  struct Runner {
    const char* key;
    std::function<std::unique_ptr<taskrunner::TaskRunner>()> make;
    // The whole text of the error, compared for equality and not as a part of it.
    const char* skipText;
  };
  const Runner runners[] = {
      {"VARRO_INSTALL", [] { return std::make_unique<VarroInstaller>(); },
       "VARRO_INSTALL not configured, varro install skip"},
      {"IRLO_ENABLED", [] { return std::make_unique<IrloInstaller>(); },
       "IRLO_ENABLED not configured, irlo install skip"},
      {"PEMBA_ENABLED", [] { return std::make_unique<PembaInstaller>(); },
       "PEMBA_ENABLED not configured, pemba install skip"},
  };
  const auto ctx = ostool::Context::Background();
  // One runner object answers all the configurations of its row, the switched-on one first, so a
  // PreCheck that remembered an earlier answer would fail the later expectations.
  for (const Runner& r : runners) {
    auto runner = r.make();
    MapConfig on(ConfigMap{{r.key, "1"}});
    auto [runSkip, runErr] = runner->PreCheck(ctx, on);
    EXPECT_FALSE(runSkip) << r.key;
    EXPECT_FALSE(runErr) << r.key << ": " << runErr;

    MapConfig unset;
    auto [unsetSkip, unsetErr] = runner->PreCheck(ctx, unset);
    EXPECT_TRUE(unsetSkip) << r.key;
    EXPECT_EQ(unsetErr, Error(r.skipText)) << r.key;

    // Near misses of "1" and common ways to say yes. A numeric comparison would let "01" through
    // and a trimmed one " 1" and "1 "; the empty text differs from the case above in that the key
    // is set.
    for (const char* value : {"0", "2", "01", " 1", "1 ", "true", "yes", ""}) {
      MapConfig cfg(ConfigMap{{r.key, value}});
      auto [skip, err] = runner->PreCheck(ctx, cfg);
      EXPECT_TRUE(skip) << r.key << "=[" << value << "]";
      EXPECT_EQ(err, Error(r.skipText)) << r.key << "=[" << value << "]";
    }
  }
}

// A key whose empty value makes a task's commands wrong fails that task's check,
// naming the key, once the task is switched on; unset, the key takes its default
// and the check passes.
TEST(RequiredValues, AnEmptyKeyFailsTheTasksThatUseIt) {
  struct Runner {
    const char* task;
    std::function<std::unique_ptr<taskrunner::TaskRunner>()> make;
    std::vector<const char*> keys;  // the keys an empty value of which fails the check
  };
  // The pair of keys that nine of the rows below share.
  const std::vector<const char*> db = {"TAVIRA_NAMESPACE", "DB_PASSWORD"};
  const Runner runners[] = {
      {"tavira", [] { return std::make_unique<TaviraInstaller>(); },
       {"TAVIRA_NAMESPACE", "DB_PASSWORD", "REDIS_PASSWORD", "HARBOR_NAMESPACE"}},
      {"harbor", [] { return std::make_unique<HarborInstaller>(); }, {"HARBOR_NAMESPACE"}},
      {"mysql", [] { return std::make_unique<MysqlInstaller>(); }, db},
      {"mysql-cluster", [] { return std::make_unique<MysqlClusterInstaller>(); }, db},
      {"redis", [] { return std::make_unique<RedisInstaller>(); }, {"TAVIRA_NAMESPACE", "REDIS_PASSWORD"}},
      {"platform", [] { return std::make_unique<PlatformInstaller>(); }, db},
      {"dunmo", [] { return std::make_unique<DunmoInstaller>(); }, db},
      {"osmer", [] { return std::make_unique<OsmerInstaller>(); }, db},
      {"pipeline", [] { return std::make_unique<PipelineInstaller>(); }, db},
      {"irlo", [] { return std::make_unique<IrloInstaller>(); }, db},
      {"varro", [] { return std::make_unique<VarroInstaller>(); }, db},
      {"pemba", [] { return std::make_unique<PembaInstaller>(); }, db},
      {"nfs", [] { return std::make_unique<NfsInstaller>(); }, {"TAVIRA_NAMESPACE"}},
      {"nfs-storageclass", [] { return std::make_unique<NfsStorageClassInstaller>(); }, {"TAVIRA_NAMESPACE"}},
      {"fenra", [] { return std::make_unique<FenraInstaller>(); }, {}},
  };
  // A task whose switch is off returns an error along with its skip, and the loop below would take
  // that for a failed value check. The switches are therefore on in each configuration the loop
  // builds.
  const ConfigMap switchedOn = {{"HARBOR_ENABLED", "1"}, {"IRLO_ENABLED", "1"}, {"VARRO_INSTALL", "1"},
                                {"PEMBA_ENABLED", "1"}, {"NFS_HOST", "10.0.0.9"}};
  const auto ctx = ostool::Context::Background();
  for (const Runner& r : runners) {
    auto runner = r.make();
    MapConfig unset(switchedOn);
    // The baseline: with none of the four keys set the check passes, so an error in the inner loop
    // comes from the one key emptied there.
    EXPECT_FALSE(runner->PreCheck(ctx, unset).err) << r.task;
    // Each task is tried with all four keys, also those its row does not list: an empty
    // REDIS_PASSWORD must fail redis but leave mysql's check without an error. The empty list of
    // fenra means that none of the four may fail it.
    for (const char* key : {"TAVIRA_NAMESPACE", "DB_PASSWORD", "REDIS_PASSWORD", "HARBOR_NAMESPACE"}) {
      MapConfig cfg(switchedOn);
      cfg.vars[key] = "";
      auto [skip, err] = runner->PreCheck(ctx, cfg);
      // The string_view makes std::find compare text; with a plain const char* it would compare
      // pointers.
      const bool needed = std::find(r.keys.begin(), r.keys.end(), std::string_view(key)) != r.keys.end();
      EXPECT_EQ(static_cast<bool>(err), needed) << r.task << " with " << key << " empty: " << err;
      if (!needed) continue;
      // A wrong value has to stop the task with an error; reported as a skip, it would look as if
      // the task were not wanted.
      EXPECT_FALSE(skip) << r.task;
      EXPECT_EQ(err.message(), std::string(key) + " is set but empty; unset it for its default or give it a value");
    }
  }
  // Switched off, the task is skipped for its switch, not failed for its keys.
  MapConfig off(ConfigMap{{"DB_PASSWORD", ""}, {"HARBOR_NAMESPACE", ""}});
  // The elements of an initializer_list are const and the loop copies each one, which a shared_ptr
  // allows and a unique_ptr does not.
  for (auto runner : std::initializer_list<std::shared_ptr<taskrunner::TaskRunner>>{
           std::make_shared<IrloInstaller>(), std::make_shared<PembaInstaller>(), std::make_shared<HarborInstaller>()}) {
    EXPECT_TRUE(runner->PreCheck(ctx, off).skip);
  }
}

}  // namespace
}  // namespace orvex::installer
