/*
 * Derives contexts from a background root with WithCancel, WithTimeout and WithDeadline, then
 * reads back Done, Err and Deadline to pin down how an end travels. The end of a parent must reach
 * its descendants, while the end of a child must leave its parent and siblings running. Whichever
 * reason ends a context first is the one that stays. The last two tests put the same rules under
 * threads, with waiters asleep or branches growing while cancels arrive.
 */
#include "host/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace orvex::ostool {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsNil());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitUntil(Clock::now() + 20ms));
}

TEST(ContextTest, DefaultMadeIsNilAndSoAreItsChildren) {
  Context nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.CanEnd());
  // Deriving from a nil context still hands back a cancel function, and callers may call it
  // without checking for nil first.
  auto [child, cancel] = WithCancel(nil);
  EXPECT_TRUE(child.IsNil());
  cancel();
  EXPECT_TRUE(WithTimeout(nil, 1s).first.IsNil());
}

TEST(ContextTest, CancelEndsTheTreeBelowOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [sibling, cancelSibling] = WithCancel(parent);
  // The timeout of one hour cannot pass during the test, so the end of the grandchild can come
  // only through its ancestors, two levels up.
  auto [grandchild, cancelGrandchild] = WithTimeout(sibling, 1h);
  EXPECT_TRUE(parent.CanEnd());

  cancelChild();
  EXPECT_EQ(child.Err(), Error(kCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  for (const Context* c : {&parent, &sibling, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err(), Error("context canceled"));
  }
  cancelParent();  // a second call changes nothing
  cancelGrandchild();
  EXPECT_EQ(grandchild.Err(), Error("context canceled"));
}

TEST(ContextTest, DeadlinePassesWithoutAnyoneCancelling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(child.Done());

  auto start = Clock::now();
  // The child has no deadline of its own and nobody cancels, so this wait must end through the
  // parent's 50 ms, long before its own limit of an hour.
  EXPECT_TRUE(child.WaitUntil(start + 1h));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_EQ(child.Err(), Error("context deadline exceeded"));
  EXPECT_EQ(ctx.Err(), Error(kDeadlineExceeded));
  cancel();  // too late: the deadline already ended it
  EXPECT_EQ(ctx.Err(), Error(kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfBoth) {
  auto now = Clock::now();
  auto [parent, c1] = WithDeadline(Context::Background(), now + 10s);
  auto [later, c2] = WithDeadline(parent, now + 20s);
  auto [earlier, c3] = WithDeadline(parent, now + 5s);
  // The nearer deadline wins: min(10 s, 20 s) is 10 s for the first child and min(10 s, 5 s) is 5
  // s for the second, and neither changes the parent.
  EXPECT_EQ(*later.Deadline(), now + 10s);
  EXPECT_EQ(*earlier.Deadline(), now + 5s);
  EXPECT_EQ(*parent.Deadline(), now + 10s);
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), Error(kDeadlineExceeded));
  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0s);
  EXPECT_EQ(zero.Err(), Error(kDeadlineExceeded));
}

TEST(ContextTest, ChildOfAnEndedParentTakesTheParentsError) {
  auto [parent, cancel] = WithDeadline(Context::Background(), Clock::now() + 1h);
  cancel();
  // This deadline has already passed, yet the error must be the cancel: the state of the parent
  // counts before the child's own deadline.
  auto [child, c1] = WithDeadline(parent, Clock::now() - 1s);
  EXPECT_EQ(child.Err(), Error(kCanceled));
  auto [child2, c2] = WithCancel(parent);
  EXPECT_EQ(child2.Err(), Error(kCanceled));
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Now plus the largest duration does not fit the clock's type, and a wrapped sum would lie in
  // the past and end the context at once.
  EXPECT_GT(*ctx.Deadline(), Clock::now() + std::chrono::hours(24 * 365));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() + 10ms));
}

TEST(ContextTest, CancelWakesWaitersOnOtherThreads) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Even numbers wait on the child and odd ones on the parent, so the one cancel must wake both
    // direct waiters and those a level below.
    waiters.push_back(std::async(std::launch::async, [c = (i % 2 ? parent : child)] {
      c.Wait();
      return c.Done();
    }));
  }
  waiters.push_back(std::async(std::launch::async, [c = child] { return c.WaitUntil(Clock::now() + 1h); }));
  std::this_thread::sleep_for(50ms);  // time for a waiter to end wrongly: none may before the cancel
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  cancel();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::vector<Context> leaves(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i, root = root] {
      Context c = root;
      for (int d = 0; d < 50; ++d) {
        auto [next, cancel] = WithCancel(c);
        // True for d = 3, 10, 17 and so on up to 45, so links further down are derived from a
        // context that has already ended.
        if (d % 7 == 3) cancel();  // some branches end early, by themselves
        c = next;
      }
      // Each thread writes its own slot of a vector sized beforehand, and the slots are read after
      // the joins, so no lock is needed.
      leaves[i] = c;
    });
  }
  for (auto& t : threads) t.join();
  cancelRoot();
  for (auto& leaf : leaves) {
    EXPECT_TRUE(leaf.Done());
    EXPECT_EQ(leaf.Err(), Error(kCanceled));
  }
}

}  // namespace
}  // namespace orvex::ostool
