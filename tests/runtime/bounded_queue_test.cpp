#include <gtest/gtest.h>

#include <array>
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
  EXPECT_TRUE(queue.tryPush(std::move(c)));
}

TEST(BoundedQueue, TakesManyWithoutWaiting) {
  BoundedQueue<int> queue(10);
  std::array<int, 4> out{};
  EXPECT_EQ(queue.tryPopMany(out), 0u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.tryPush(int{i}));
  EXPECT_EQ(queue.tryPopMany(std::span<int>(out).first(2)), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(queue.size(), 1u);
}

TEST(BoundedQueue, BlockingPopEndsWithItemDeadlineCancelOrClose) {
  BoundedQueue<int> queue(1);
  CancelSource source;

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
  EXPECT_EQ(queue.pop(source.token(), Clock::now() + 30s).error().code(), Errc::closed);
  closer.join();
  EXPECT_FALSE(queue.tryPush(1));

  BoundedQueue<int> other(1);
  source.cancel();
  EXPECT_EQ(other.pop(source.token(), Clock::now() + 30s).error().code(), Errc::cancelled);
}

TEST(BoundedQueue, BlockingPushWaitsForRoom) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.tryPush(1));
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
  for (int i = 0; i < kProducers * kEach; ++i) sum += *queue.pop(CancelToken(), Clock::now() + 30s);
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, kProducers * kEach);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tolvar::runtime
