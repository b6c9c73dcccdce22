#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tolvar/runtime/task_pool.h"
#include "tolvar/runtime/timer_service.h"

namespace tolvar::runtime {
namespace {

using namespace std::chrono_literals;

// Counts action runs and lets a test wait for the first one.
struct Fired {
  std::atomic<int> count{0};
  std::promise<void> first;
  std::function<void()> action() {
    return [this] {
      if (count.fetch_add(1) == 0) first.set_value();
    };
  }
  bool waitFirst(std::chrono::milliseconds limit = 10s) {
    return first.get_future().wait_for(limit) == std::future_status::ready;
  }
};

TEST(TimerService, FiresOnceAfterItsDuration) {
  TimerService timers;
  Fired fired;
  auto start = Clock::now();
  auto timer = timers.schedule(20ms, fired.action());
  ASSERT_TRUE(fired.waitFirst());
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(timer.done());
  EXPECT_FALSE(timer.restart());
  EXPECT_FALSE(timer.triggerNow());
  EXPECT_FALSE(timer.cancel());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.count.load(), 1);
}

TEST(TimerService, RestartPostponesTheExpiry) {
  TimerService timers;
  Fired fired;
  auto start = Clock::now();
  // A duration far above the restart interval, so a loaded machine cannot
  // let it lapse between two restarts.
  auto timer = timers.schedule(400ms, fired.action());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(timer.restart());
  }
  ASSERT_TRUE(fired.waitFirst());
  EXPECT_GE(Clock::now() - start, 500ms);  // 5 x 20 ms of restarts, then the full 400 ms
}

TEST(TimerService, TriggerNowRunsAtOnceAndCancelNever) {
  TaskPool pool(2);
  TimerService timers(&pool);
  Fired triggered, cancelled;
  auto a = timers.schedule(1h, triggered.action());
  auto b = timers.schedule(30ms, cancelled.action());
  EXPECT_TRUE(b.cancel());
  EXPECT_TRUE(a.triggerNow());
  ASSERT_TRUE(triggered.waitFirst());
  std::this_thread::sleep_for(60ms);  // past b's deadline
  EXPECT_EQ(cancelled.count.load(), 0);
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(TimerService, ActionRunsAtMostOnceUnderRacingCalls) {
  TaskPool pool(2);
  TimerService timers(&pool);
  std::vector<std::unique_ptr<Fired>> fired;
  std::vector<OneShotTimer> handles;
  for (int i = 0; i < 50; ++i) {
    fired.push_back(std::make_unique<Fired>());
    handles.push_back(timers.schedule(2ms, fired.back()->action()));
  }
  std::vector<std::thread> racers;
  for (int r = 0; r < 3; ++r) {
    racers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (auto& h : handles) {
          h.restart();
          if (round % 7 == 0) h.triggerNow();
        }
      }
    });
  }
  for (auto& t : racers) t.join();
  for (auto& f : fired) ASSERT_TRUE(f->waitFirst());
  pool.stop();
  for (auto& f : fired) EXPECT_EQ(f->count.load(), 1);
}

TEST(TimerService, ShutdownDropsPendingActionsUnrun) {
  Fired fired;
  {
    TimerService timers;
    timers.schedule(1h, fired.action());
    EXPECT_EQ(timers.pending(), 1u);
  }
  EXPECT_EQ(fired.count.load(), 0);
}

}  // namespace
}  // namespace tolvar::runtime
