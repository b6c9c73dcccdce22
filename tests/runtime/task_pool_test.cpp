#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tolvar/runtime/task_pool.h"

namespace tolvar::runtime {
namespace {

TEST(TaskPool, RunsEveryQueuedTaskBeforeStopping) {
  std::atomic<int> ran{0};
  TaskPool pool(2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&] { ran.fetch_add(1); }));
  pool.stop();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(TaskPool, FullQueueRefusesWork) {
  TaskPool pool(1, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.submit([&, gate] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_FALSE(pool.submit([] {}));
  release.set_value();
}

TEST(TaskPool, ThrowingTaskLeavesTheWorkerAlive) {
  TaskPool pool(1);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  std::promise<void> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvar::runtime
