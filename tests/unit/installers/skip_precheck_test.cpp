#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "installers/platform/irlo_installer.h"
#include "installers/platform/pemba_installer.h"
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
  struct Runner {
    const char* key;
    std::function<std::unique_ptr<taskrunner::TaskRunner>()> make;
    const char* skipText;
  };
  const Runner runners[] = {
      {"VARRO_INSTALL", [] { return std::make_unique<varroInstaller>(); },
       "VARRO_INSTALL not configured, varro install skip"},
      {"IRLO_ENABLED", [] { return std::make_unique<irloInstaller>(); },
       "IRLO_ENABLED not configured, irlo install skip"},
      {"PEMBA_ENABLED", [] { return std::make_unique<pembaInstaller>(); },
       "PEMBA_ENABLED not configured, pemba install skip"},
  };
  const auto ctx = ostool::Context::Background();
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

    for (const char* value : {"0", "2", "01", " 1", "1 ", "true", "yes", ""}) {
      MapConfig cfg(ConfigMap{{r.key, value}});
      auto [skip, err] = runner->PreCheck(ctx, cfg);
      EXPECT_TRUE(skip) << r.key << "=[" << value << "]";
      EXPECT_EQ(err, Error(r.skipText)) << r.key << "=[" << value << "]";
    }
  }
}

}  // namespace
}  // namespace orvex::installer
