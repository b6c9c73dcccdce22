/*
 * Checks cancellation that spreads from a source to the sources made from its token, and the waits
 * that such a token can end early. A wait returns a Status: ok when its time or condition is met,
 * otherwise an error telling a deadline from a cancellation. Cancelling goes down the tree only,
 * so parents and siblings stay untouched.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tolvar/runtime/cancellation.h"

namespace tolvar::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, ChildFollowsParentButNotTheOtherWay) {
  CancelSource parent;
  CancelSource child(parent.token());
  CancelSource grandchild(child.token());
  CancelSource sibling(parent.token());

  EXPECT_TRUE(sibling.cancel());
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(child.cancelled());

  EXPECT_TRUE(parent.cancel());
  EXPECT_FALSE(parent.cancel());  // only the first call cancels
  EXPECT_TRUE(child.token().cancelled());
  EXPECT_TRUE(grandchild.token().cancelled());
}

// The parent's cancellation came before the child existed, so it must be picked up at
// construction.
TEST(Cancellation, ChildOfACancelledParentStartsCancelled) {
  CancelSource parent;
  parent.cancel();
  CancelSource child(parent.token());
  EXPECT_TRUE(child.cancelled());
}

TEST(Cancellation, ChildOutlivingItsParentSourceStaysUsable) {
  auto parent = std::make_unique<CancelSource>();
  CancelSource child(parent->token());
  // Destroying a source is not a cancellation, and the child can still be cancelled by its own
  // call.
  parent.reset();
  EXPECT_FALSE(child.cancelled());
  EXPECT_TRUE(child.cancel());
}

TEST(Cancellation, SleepEndsAtTheDeadlineOrAtCancellation) {
  CancelSource source;
  EXPECT_TRUE(source.token().sleepFor(1ms).ok());

  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    source.cancel();
  });
  auto start = Clock::now();
  Status slept = source.token().sleepFor(60s);
  canceller.join();
  EXPECT_EQ(slept.error().code(), Errc::cancelled);
  EXPECT_EQ(slept.error().text(), "context canceled");
  // Well under the 60 s asked for, which shows that the cancellation woke the sleeper.
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(Cancellation, WaitReportsReadyTimeoutOrCancelled) {
  std::mutex mutex;
  std::condition_variable_any cv;
  CancelSource source;
  std::unique_lock lock(mutex);

  // A condition that already holds gives ok, whereas the same wait with a false one runs into its
  // deadline.
  EXPECT_TRUE(source.token().waitUntil(cv, lock, Clock::now() + 1ms, [] { return true; }).ok());
  Status timedOut = source.token().waitUntil(cv, lock, Clock::now() + 1ms, [] { return false; });
  EXPECT_EQ(timedOut.error().code(), Errc::timeout);
  EXPECT_EQ(timedOut.error().text(), "context deadline exceeded");

  source.cancel();
  // Without a deadline and with a condition that stays false, only the cancelled token can end
  // this wait.
  Status cancelled = source.token().waitUntil(cv, lock, noDeadline(), [] { return false; });
  EXPECT_EQ(cancelled.error().code(), Errc::cancelled);
}

TEST(Cancellation, DefaultTokenIsNeverCancelled) {
  CancelToken none;
  EXPECT_FALSE(none.cancelled());
  // A default token has no source behind it, so no stop can ever be requested through it.
  EXPECT_FALSE(none.stopToken().stop_possible());
  EXPECT_TRUE(none.sleepFor(1ms).ok());
}

}  // namespace
}  // namespace tolvar::runtime
