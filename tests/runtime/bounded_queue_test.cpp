/*
 * Checks a fixed-capacity queue shared between threads, first through its non-waiting calls and
 * then through the blocking ones. Non-waiting calls report a full, empty or closed queue at once.
 * Blocking calls end with an item or room, or with an error code telling timeout, cancellation and
 * closing apart. The threaded tests use long deadlines as a guard against hanging, and short
 * sleeps to let the other side start waiting.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "tolvar/runtime/bounded_queue.h"

namespace tolvar::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesPastItsCapacityAndKeepsTheItem) {
  BoundedQueue<std::string> queue(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(queue.tryPush(std::move(a)));
  EXPECT_TRUE(queue.tryPush(std::move(b)));
  EXPECT_FALSE(queue.tryPush(std::move(c)));
  EXPECT_EQ(c, "c");  // a refused item is not moved from
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(*queue.tryPop(), "a");
  // The pop freed one slot, so the item refused before now fits, still intact.
  EXPECT_TRUE(queue.tryPush(std::move(c)));
}

TEST(BoundedQueue, TakesManyWithoutWaiting) {
  BoundedQueue<int> queue(10);
  std::array<int, 4> out{};
  EXPECT_EQ(queue.tryPopMany(out), 0u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.tryPush(int{i}));
  // The span's length is the limit: two of the three items leave and one stays queued.
  EXPECT_EQ(queue.tryPopMany(std::span<int>(out).first(2)), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(queue.size(), 1u);
}

// A batch goes in from its front while there is room; what finds none
// stays where it was, for the caller to keep in order.
TEST(BoundedQueue, PushesManyUpToItsCapacityInOrder) {
  struct Case {
    size_t capacity;
    size_t alreadyQueued;
    size_t offered;
    bool closed;
    size_t taken;
  };
  // In the second case, capacity 5 with 2 queued leaves room for 3 of the 4 offered: new0 to new2
  // go in and new3 stays in the batch. The last case has ample room but is closed, so it takes
  // nothing.
  const Case cases[] = {
      {10, 0, 4, false, 4}, {5, 2, 4, false, 3}, {3, 3, 2, false, 0}, {10, 0, 0, false, 0}, {10, 0, 4, true, 0},
  };
  for (const auto& c : cases) {
    BoundedQueue<std::string> queue(c.capacity);
    for (size_t i = 0; i < c.alreadyQueued; ++i) ASSERT_TRUE(queue.tryPush("old" + std::to_string(i)));
    if (c.closed) queue.close();
    std::vector<std::string> batch;
    for (size_t i = 0; i < c.offered; ++i) batch.push_back("new" + std::to_string(i));
    EXPECT_EQ(queue.tryPushMany(std::span(batch)), c.taken) << "capacity " << c.capacity;
    for (size_t i = c.taken; i < c.offered; ++i) EXPECT_EQ(batch[i], "new" + std::to_string(i));
    // As large as the queue can get, so one pop drains it and its count shows exactly what was
    // stored.
    std::vector<std::string> out(c.capacity);
    ASSERT_EQ(queue.tryPopMany(std::span(out)), c.alreadyQueued + c.taken);
    for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(out[c.alreadyQueued + i], "new" + std::to_string(i));
  }
}

TEST(BoundedQueue, APushOfManyWakesAWaitingConsumer) {
  BoundedQueue<int> queue(10);
  CancelSource source;
  std::thread consumer([&] {
    auto first = queue.pop(source.token(), Clock::now() + 10s);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 1);
  });
  // Gives the consumer time to block. If it is late, the item is already there and the test still
  // passes.
  std::this_thread::sleep_for(10ms);
  std::vector<int> batch{1, 2, 3};
  EXPECT_EQ(queue.tryPushMany(std::span(batch)), 3u);
  consumer.join();
  // Three went in and the consumer took one.
  EXPECT_EQ(queue.size(), 2u);
}

TEST(BoundedQueue, BlockingPopEndsWithItemDeadlineCancelOrClose) {
  BoundedQueue<int> queue(1);
  CancelSource source;

  // Nothing was pushed, so only the deadline can end this pop.
  Status timedOut = queue.pop(source.token(), Clock::now() + 1ms).error();
  EXPECT_EQ(timedOut.error().code(), Errc::timeout);

  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(queue.tryPush(7));
  });
  auto item = queue.pop(source.token(), Clock::now() + 30s);
  producer.join();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(*item, 7);

  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    queue.close();
  });
  // The queue is empty again after the 7, so the pop waits until close() ends it.
  EXPECT_EQ(queue.pop(source.token(), Clock::now() + 30s).error().code(), Errc::closed);
  closer.join();
  EXPECT_FALSE(queue.tryPush(1));

  // A fresh queue, since the closed one would not show that cancellation alone ends a pop.
  BoundedQueue<int> other(1);
  source.cancel();
  EXPECT_EQ(other.pop(source.token(), Clock::now() + 30s).error().code(), Errc::cancelled);
}

TEST(BoundedQueue, BlockingPushWaitsForRoom) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.tryPush(1));
  // The queue stays full for the whole wait. The timed-out 2 must not be stored, or the last pop
  // would not prove that the second push worked.
  EXPECT_EQ(queue.push(2, CancelToken(), Clock::now() + 1ms).error().code(), Errc::timeout);
  std::thread consumer([&] {
    std::this_thread::sleep_for(5ms);
    (void)queue.tryPop();
  });
  EXPECT_TRUE(queue.push(2, CancelToken(), Clock::now() + 30s).ok());
  consumer.join();
  EXPECT_EQ(*queue.tryPop(), 2);
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4, kEach = 2000;
  BoundedQueue<int> queue(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.push(1, CancelToken(), Clock::now() + 30s).ok());
    });
  }
  long sum = 0;
  // The consumer drains before joining: 8000 items pass through 64 slots, so producers waiting for
  // room would otherwise block the join.
  for (int i = 0; i < kProducers * kEach; ++i) sum += *queue.pop(CancelToken(), Clock::now() + 30s);
  for (auto& t : producers) t.join();
  // Each item is a 1, so the sum counts deliveries: 4 * 2000 = 8000.
  EXPECT_EQ(sum, kProducers * kEach);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tolvar::runtime
