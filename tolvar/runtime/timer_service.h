#pragma once

// One thread for every one-shot expiry timer of the process (tethers, routes,
// streams, egressers). A timer runs its action at most once: when its
// duration passes without a restart, or at once after triggerNow(). Restarts
// happen per packet, so restart() is a pair of atomic operations and never
// queues anything; the timer thread re-arms a timer whose deadline moved.
//
// Actions run on the task pool given to the service (or on the timer thread
// when there is none), never inside restart(), triggerNow() or cancel(), so a
// caller may hold its own locks while calling them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "tolvar/runtime/cancellation.h"

namespace tolvar::runtime {

class TaskPool;

namespace detail {
struct TimerState;
struct TimerCore;
}  // namespace detail

// A handle to one scheduled action. Dropping the handle does not cancel the
// timer: it still fires. Copies refer to the same timer.
class OneShotTimer {
 public:
  OneShotTimer() = default;

  // Moves the deadline to now + the full duration. False once the action
  // has run (or is running) or the timer was cancelled.
  bool restart() const;
  // Runs the action as soon as the timer thread gets to it. False when it
  // already ran or was cancelled.
  bool triggerNow() const;
  // Drops the action without running it. False when it already ran.
  bool cancel() const;
  // True once the action has started (or the timer was cancelled).
  bool done() const;

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class TimerService;
  explicit OneShotTimer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TimerState> state_;
};

class TimerService {
 public:
  // `runner` (optional) must outlive the service.
  explicit TimerService(TaskPool* runner = nullptr);
  ~TimerService();

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  OneShotTimer schedule(Clock::duration duration, std::function<void()> action);

  // Ends the timer thread; timers still pending never run. Idempotent.
  void shutdown();

  // Timers queued and not yet fired or cancelled (for tests and gauges).
  size_t pending() const;

 private:
  std::shared_ptr<detail::TimerCore> core_;
  std::thread thread_;
};

namespace detail {

enum class TimerPhase : uint8_t { pending, fired, cancelled };

struct TimerState {
  std::weak_ptr<TimerCore> core;
  Clock::duration duration{};
  std::atomic<int64_t> deadlineTicks{0};  // Clock ticks since its epoch
  std::atomic<TimerPhase> phase{TimerPhase::pending};
  std::function<void()> action;  // touched only by whoever ends the pending phase
};

struct TimerEntry {
  Clock::time_point when;
  std::shared_ptr<TimerState> timer;
  bool operator>(const TimerEntry& other) const { return when > other.when; }
};

struct TimerCore {
  void push(Clock::time_point when, std::shared_ptr<TimerState> timer);
  void run();
  void fire(std::shared_ptr<TimerState> timer);

  TaskPool* runner = nullptr;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> queue;
  bool stopping = false;
};

}  // namespace detail
}  // namespace tolvar::runtime
