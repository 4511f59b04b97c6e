#include "host/timer.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::this_thread::sleep_for(20ms);  // most likely waiting by now: the wake-up is what is tried
  s.Raise();
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(s.Raised());
}

TEST(RealTimerTest, ArmedAtMakeAndReArmedByReset) {
  auto before = Clock::now();
  RealTimer t = NewRealTimer(1h);
  EXPECT_GE(t.C(), before + 1h);
  EXPECT_LE(t.C(), Clock::now() + 1h);
  std::this_thread::sleep_for(5ms);  // Reset must re-arm from a later time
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

// Records when each call started and ended and when the timer was set to fire
// during it; raises the stop signal inside call `stopAt`. The tests compare these
// points with each other only, never with a wall-clock margin, so that a loaded
// machine (or a sanitizer) cannot make them fail.
struct Recorder {
  Clock::duration work;
  int stopAt;
  StopSignal* stop;
  const RealTimer* timer;
  struct Call {
    Clock::time_point start, end, fires;
  };
  std::vector<Call> calls;

  void operator()() {
    Call c;
    c.start = Clock::now();
    c.fires = timer->C();
    std::this_thread::sleep_for(work);  // the call's own work, which the period must count
    if (static_cast<int>(calls.size()) + 1 == stopAt) stop->Raise();
    c.end = Clock::now();
    calls.push_back(c);
  }
};

TEST(RealTimerTest, PeriodCountsFromTheStartOfThePreviousCall) {
  StopSignal stop;
  RealTimer t = NewRealTimer(300ms);
  Recorder rec{100ms, 4, &stop, &t, {}};
  t.Until(std::ref(rec), stop);
  ASSERT_EQ(rec.calls.size(), 4u);
  for (size_t i = 0; i < rec.calls.size(); ++i) {
    const auto& c = rec.calls[i];
    // Re-armed just before the call (a period from its start, not from the end of
    // the one before): not yet due when the call starts.
    EXPECT_GT(c.fires, c.start) << i;
    EXPECT_LE(c.fires, c.start + 300ms) << i;
    if (i + 1 < rec.calls.size()) {
      // The next call waits for the timer.
      EXPECT_GE(rec.calls[i + 1].start, c.fires) << i;
      EXPECT_GE(rec.calls[i + 1].start - c.start, 300ms) << i;
    }
  }
}

TEST(RealTimerTest, SlowCallsFollowBackToBack) {
  StopSignal stop;
  RealTimer t = NewRealTimer(200ms);
  Recorder rec{400ms, 3, &stop, &t, {}};
  t.Until(std::ref(rec), stop);
  ASSERT_EQ(rec.calls.size(), 3u);
  for (size_t i = 0; i + 1 < rec.calls.size(); ++i) {
    // The timer came due while the call still ran: the next one has nothing to wait for.
    EXPECT_LE(rec.calls[i].fires, rec.calls[i].end) << i;
    EXPECT_GE(rec.calls[i + 1].start, rec.calls[i].end) << i;
  }
}

TEST(RealTimerTest, StopRaisedDuringACallEndsUntilWithoutWaiting) {
  StopSignal stop;
  RealTimer t = NewRealTimer(1h);
  Recorder rec{0ms, 1, &stop, &t, {}};
  auto until = std::async(std::launch::async, [&] { t.Until(std::ref(rec), stop); });
  // A wait for the timer would last an hour.
  ASSERT_EQ(until.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(RealTimerTest, StopFromAnotherThreadEndsTheWait) {
  StopSignal stop;
  std::atomic<int> calls{0};
  auto until = std::async(std::launch::async, [&] { NewRealTimer(1h).Until([&] { ++calls; }, stop); });
  std::this_thread::sleep_for(50ms);  // nothing but the stop may end the wait
  EXPECT_EQ(until.wait_for(0s), std::future_status::timeout);
  stop.Raise();
  ASSERT_EQ(until.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace orvex::timer
