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
  std::atomic<int64_t> firedAt{0};
  const auto start = Clock::now();
  auto timer = timers.schedule(400ms, [&, action = fired.action()] {
    firedAt = (Clock::now() - start).count();
    action();
  });
  // Every restart that succeeds moves the expiry to a full duration after
  // it. A machine that stalls a restart past the deadline lets the timer
  // fire, and the later restarts then say so: the expiry is checked against
  // the last restart that succeeded, never against a sleep.
  Clock::duration lastRestart{0};
  int restarted = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto before = Clock::now() - start;
    if (!timer.restart()) break;
    lastRestart = before;
    ++restarted;
  }
  ASSERT_TRUE(fired.waitFirst());
  EXPECT_GE(restarted, 1);
  EXPECT_GE(Clock::duration(firedAt.load()), lastRestart + 400ms);
  EXPECT_FALSE(timer.restart());
  EXPECT_EQ(fired.count.load(), 1);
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

// An action that throws is logged and dropped; the thread it ran on (a
// pool worker, or the timer thread without a pool) lives on, and later
// timers still fire.
TEST(TimerService, AnActionThatThrowsLeavesTheServiceRunning) {
  TaskPool pool(1, 8, "timers-test");
  TimerService pooled(&pool);
  TimerService bare;
  for (TimerService* service : {&pooled, &bare}) {
    auto thrower = service->schedule(1ms, [] { throw std::runtime_error("action failed on purpose"); });
    auto oddThrower = service->schedule(1ms, [] { throw 42; });
    Fired fired;
    auto later = service->schedule(20ms, fired.action());
    EXPECT_TRUE(fired.waitFirst());
  }
}

// With its pool full, an expiry still runs: on the timer thread itself. The
// pool's only worker is held until the action has run, so it cannot have
// run there.
TEST(TimerService, AFullPoolRunsTheActionOnTheTimerThread) {
  TaskPool pool(1, 1, "timers-test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  ASSERT_TRUE(pool.submit([&busy, released] {
    busy.set_value();
    released.wait();
  }));
  busy.get_future().wait();
  ASSERT_TRUE(pool.submit([released] { released.wait(); }));  // the one queued place is taken
  ASSERT_FALSE(pool.submit([] {}));

  TimerService timers(&pool);
  Fired fired;
  auto timer = timers.schedule(1h, fired.action());
  ASSERT_TRUE(timer.triggerNow());
  EXPECT_TRUE(fired.waitFirst());
  release.set_value();
}

}  // namespace
}  // namespace tolvar::runtime
