/*
 * Fires one-shot timers from a single thread that sleeps until the earliest entry of a min-heap is
 * due. Handles and the thread share each timer's state: an atomic deadline, which restart() moves
 * without touching the heap, and an atomic phase, whose compare-and-swap decides whether firing or
 * cancelling gets the action. The time in a heap entry is therefore only a hint, checked against
 * the deadline when the entry surfaces.
 */
#include "tolvar/runtime/timer_service.h"

#include <exception>

#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::runtime {
namespace {

int64_t ticksOf(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point timeOf(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// Ends the pending phase; the winner owns the action from then on.
bool leavePending(detail::TimerState& timer, detail::TimerPhase next) {
  auto expected = detail::TimerPhase::pending;
  return timer.phase.compare_exchange_strong(expected, next);
}

void runAction(std::function<void()>& action) noexcept {
  try {
    if (action) action();
  } catch (const std::exception& e) {
    log::error("Timer action failed: {}", e.what());
  } catch (...) {
    log::error("Timer action failed");
  }
}

}  // namespace

bool OneShotTimer::restart() const {
  if (!state_ || state_->phase.load() != detail::TimerPhase::pending) return false;
  // The heap entry keeps its old time. A 30 s timer restarted at 20 s still surfaces at 30 s,
  // where run() finds the deadline at 50 s and queues it again.
  state_->deadlineTicks.store(ticksOf(Clock::now() + state_->duration));
  // Read again, since the timer may have fired or been cancelled between the first check and the
  // store.
  return state_->phase.load() == detail::TimerPhase::pending;
}

bool OneShotTimer::triggerNow() const {
  if (!state_ || state_->phase.load() != detail::TimerPhase::pending) return false;
  auto now = Clock::now();
  // Must come before the push: run() would otherwise see the old, later deadline and re-arm the
  // new entry for it.
  state_->deadlineTicks.store(ticksOf(now));
  auto core = state_->core.lock();
  if (!core) return false;
  core->push(now, state_);
  return true;
}

bool OneShotTimer::cancel() const {
  if (!state_ || !leavePending(*state_, detail::TimerPhase::cancelled)) return false;
  // Releases the captures now; the heap entry may hold the state until its time comes.
  state_->action = nullptr;
  return true;
}

bool OneShotTimer::done() const { return !state_ || state_->phase.load() != detail::TimerPhase::pending; }

TimerService::TimerService(TaskPool* runner) : core_(std::make_shared<detail::TimerCore>()) {
  core_->runner = runner;
  thread_ = std::thread([core = core_] { core->run(); });
}

TimerService::~TimerService() { shutdown(); }

void TimerService::shutdown() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // an action shutting down its own service
    } else {
      thread_.join();
    }
  }
  std::lock_guard lock(core_->mutex);
  core_->queue = {};
}

OneShotTimer TimerService::schedule(Clock::duration duration, std::function<void()> action) {
  auto timer = std::make_shared<detail::TimerState>();
  timer->core = core_;
  timer->duration = duration;
  timer->action = std::move(action);
  auto when = Clock::now() + duration;
  timer->deadlineTicks.store(ticksOf(when));
  core_->push(when, timer);
  return OneShotTimer(timer);
}

size_t TimerService::pending() const {
  std::lock_guard lock(core_->mutex);
  // Entries are unique per timer except right after triggerNow(), so this is
  // an upper bound that is exact in steady state.
  auto copy = core_->queue;
  size_t count = 0;
  while (!copy.empty()) {
    if (copy.top().timer->phase.load() == detail::TimerPhase::pending) ++count;
    copy.pop();
  }
  return count;
}

namespace detail {

void TimerCore::push(Clock::time_point when, std::shared_ptr<TimerState> timer) {
  {
    std::lock_guard lock(mutex);
    // A timer scheduled after shutdown is dropped here and never fires.
    if (stopping) return;
    queue.push(TimerEntry{when, std::move(timer)});
  }
  // The new entry may be due before the one the thread is sleeping for.
  wake.notify_all();
}

void TimerCore::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (queue.empty()) {
      wake.wait(lock);
      continue;
    }
    auto now = Clock::now();
    if (auto next = queue.top().when; next > now) {
      wake.wait_until(lock, next);  // a copy: pushes may move the heap meanwhile
      continue;
    }
    auto timer = queue.top().timer;
    queue.pop();
    // Cancelled timers, and second entries left by triggerNow(), stay in the heap until they
    // surface and are discarded here.
    if (timer->phase.load() != TimerPhase::pending) continue;
    auto deadline = timeOf(timer->deadlineTicks.load());
    if (deadline > now) {
      // Restarted since this entry was queued: re-arm at the new deadline.
      queue.push(TimerEntry{deadline, std::move(timer)});
      continue;
    }
    // A cancel() can still win after the check above.
    if (!leavePending(*timer, TimerPhase::fired)) continue;
    // The action may call schedule() or shutdown(), which take this mutex.
    lock.unlock();
    fire(std::move(timer));
    lock.lock();
  }
}

void TimerCore::fire(std::shared_ptr<TimerState> timer) {
  auto action = std::move(timer->action);
  timer->action = nullptr;
  if (runner) {
    // Shared, because a refused submit() destroys the closure it was given; this reference keeps
    // the action for the fallback below.
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    if (runner->submit([shared] { runAction(*shared); })) return;
    action = std::move(*shared);  // pool full or stopping: run it here
  }
  runAction(action);
}

}  // namespace detail
}  // namespace tolvar::runtime
