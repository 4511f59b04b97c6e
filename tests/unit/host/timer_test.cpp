#include "host/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace orvex::timer {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, WaitsUntilRaisedOrTimeUp) {
  StopSignal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitUntil(Clock::now() + 10ms));
  auto later = std::async(std::launch::async, [&] { return s.WaitUntil(Clock::now() + 1h); });
  std::this_thread::sleep_for(20ms);
  s.Raise();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(s.Raised());
}

TEST(RealTimerTest, ArmedAtMakeAndReArmedByReset) {
  auto before = Clock::now();
  realTimer t = NewRealTimer(1h);
  EXPECT_GE(t.C(), before + 1h);
  EXPECT_LE(t.C(), Clock::now() + 1h);
  std::this_thread::sleep_for(5ms);
  auto first = t.C();
  t.Reset();
  EXPECT_GT(t.C(), first);
}

TEST(RealTimerTest, StopGivenBeforeNeverCallsF) {
  StopSignal stop;
  stop.Raise();
  int calls = 0;
  NewRealTimer(10ms).Until([&] { ++calls; }, stop);
  EXPECT_EQ(calls, 0);
}

// Records when each call started and ended; raises the stop signal inside call `stopAt`.
struct Recorder {
  Clock::duration work;
  int stopAt;
  StopSignal* stop;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;

  void operator()() {
    auto s = Clock::now();
    std::this_thread::sleep_for(work);
    if (static_cast<int>(calls.size()) + 1 == stopAt) stop->Raise();
    calls.emplace_back(s, Clock::now());
  }
};

TEST(RealTimerTest, PeriodCountsFromTheStartOfThePreviousCall) {
  StopSignal stop;
  Recorder rec{150ms, 4, &stop, {}};
  NewRealTimer(300ms).Until(std::ref(rec), stop);
  auto returned = Clock::now();
  ASSERT_EQ(rec.calls.size(), 4u);
  for (size_t i = 1; i < rec.calls.size(); ++i) {
    auto gap = rec.calls[i].first - rec.calls[i - 1].first;
    EXPECT_GE(gap, 300ms);
    EXPECT_LT(gap, 400ms);  // 450 ms would mean counting from the end of the call
  }
  // Stop raised during the fourth call: no further waiting.
  EXPECT_LT(returned - rec.calls.back().second, 100ms);
}

TEST(RealTimerTest, SlowCallsFollowBackToBack) {
  StopSignal stop;
  Recorder rec{400ms, 3, &stop, {}};
  NewRealTimer(200ms).Until(std::ref(rec), stop);
  ASSERT_EQ(rec.calls.size(), 3u);
  for (size_t i = 1; i < rec.calls.size(); ++i) {
    EXPECT_LT(rec.calls[i].first - rec.calls[i - 1].second, 100ms);
  }
}

TEST(RealTimerTest, StopFromAnotherThreadEndsTheWait) {
  StopSignal stop;
  std::atomic<int> calls{0};
  auto until = std::async(std::launch::async, [&] { NewRealTimer(1h).Until([&] { ++calls; }, stop); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(until.wait_for(0s), std::future_status::timeout);
  stop.Raise();
  ASSERT_EQ(until.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace orvex::timer
