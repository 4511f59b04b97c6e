#include "installers/platform/fenra_installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace orvex::installer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Says up from its `upAt`-th check on; counts the checks and notes whether each
// one ran under a deadline.
class CountingChecker : public ostool::LivenessChecker {
 public:
  explicit CountingChecker(int upAt) : upAt_(upAt) {}
  bool LivenessCheck(const ostool::Context& ctx) override {
    underDeadline = underDeadline && ctx.Deadline().has_value();
    return ++checks >= upAt_;
  }
  int checks = 0;
  bool underDeadline = true;

 private:
  int upAt_;
};

// fenra registers the first host it can decode; a later entry that cannot be
// decoded does not take it away.
TEST(FenraBusinessHost, FirstDecodedHost) {
  struct {
    const char* masters;
    std::optional<std::string> host;
  } cases[] = {
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {R"({"host":"10.0.0.1"})", std::nullopt},
      {R"([{"host":"10.0.0.1"},{"host":"10.0.0.2"}])", "10.0.0.1"},
      {R"([{"HOST":"m1","password":"p"},{"host":7}])", "m1"},
      {R"([{"host":"m1"},{"host":null},{"host":"m3"}])", "m1"},
      {R"([{"host":"m1"},"m2"])", "m1"},
      {R"([{"host":null},{"host":"m2"}])", std::nullopt},  // null is no host name
      {R"([{"username":"u"}])", ""},                        // a host without the key: empty, as decoded
      {R"([{"host":"m1"},{"host":"m2"})", std::nullopt},    // cut short: not JSON at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fenraBusinessHost(c.masters), c.host) << c.masters;
  }
}

TEST(FenraWait, ChecksAtOnceThenEveryPeriod) {
  CountingChecker now(1);
  auto start = Clock::now();
  EXPECT_TRUE(waitUntilUp(ostool::Context::Background(), now, 60s, 20s));
  EXPECT_EQ(now.checks, 1);
  EXPECT_LT(Clock::now() - start, 10s);  // no period slept: that alone would be 20 s

  CountingChecker third(3);
  start = Clock::now();
  EXPECT_TRUE(waitUntilUp(ostool::Context::Background(), third, 5s, 100ms));
  EXPECT_EQ(third.checks, 3);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_TRUE(third.underDeadline);
}

TEST(FenraWait, GivesUpAtTheTimeout) {
  CountingChecker never(1000);
  const auto start = Clock::now();
  EXPECT_FALSE(waitUntilUp(ostool::Context::Background(), never, 300ms, 50ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_GE(never.checks, 4);
  EXPECT_LE(never.checks, 8);
}

TEST(FenraWait, HangingCheckIsKilledAtTheDeadline) {
  ostool::CmdChecker hang("sleep 30");
  const auto start = Clock::now();
  EXPECT_FALSE(waitUntilUp(ostool::Context::Background(), hang, 300ms, 50ms));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(FenraWait, EndedParentStopsTheWait) {
  auto [ctx, cancel] = ostool::WithCancel(ostool::Context::Background());
  cancel();
  ostool::CmdChecker never("false");
  const auto start = Clock::now();
  EXPECT_FALSE(waitUntilUp(ctx, never, 10s, 1s));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(FenraWait, CommandCheckerWithRealBash) {
  ostool::CmdChecker up("exit 0");
  EXPECT_TRUE(waitUntilUp(ostool::Context::Background(), up, 5s, 50ms));
  ostool::CmdChecker down("exit 1");
  EXPECT_FALSE(waitUntilUp(ostool::Context::Background(), down, 200ms, 50ms));
}

}  // namespace
}  // namespace orvex::installer
