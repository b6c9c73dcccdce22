#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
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

// The threads of this process, from /proc.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A task that drops the last reference to what owns its pool destroys the
// pool on the pool's own worker: that worker must still find what it uses
// when the task returns (ASan and TSan watch it until it has ended).
TEST(TaskPool, ATaskMayDestroyItsOwnPool) {
  // A sanitizer's own helper thread starts with the first thread made.
  { TaskPool warmUp(1); }
  const int before = threadCount();
  auto pool = std::make_unique<TaskPool>(2);
  std::promise<void> submitted;
  std::promise<void> destroyed;
  // The task waits until submit has returned: nobody else may still be
  // using the pool when the last reference to it goes.
  ASSERT_TRUE(pool->submit([&, ready = submitted.get_future().share()] {
    ready.wait();
    pool.reset();
    destroyed.set_value();
  }));
  submitted.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace tolvar::runtime
