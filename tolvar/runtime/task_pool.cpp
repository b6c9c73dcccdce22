/*
 * Runs queued closures on a fixed set of threads, picked up in the order they came. Submitters and
 * workers meet in one shared state, whose mutex guards the task deque and the stopping flag.
 * Stopping closes the queue first and then lets the workers empty it before they exit.
 */
#include "tolvar/runtime/task_pool.h"

#include <exception>

#include "tolvar/log/logger.h"

namespace tolvar::runtime {

TaskPool::TaskPool(size_t threads, size_t maxQueued, std::string name)
    : state_(std::make_shared<State>(maxQueued, std::move(name))) {
  // Zero workers would accept tasks and never run them.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([state = state_] { runWorker(state); });
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock that stop() sets the flag under, so no task slips in after the last
    // worker has seen an empty queue.
    if (state_->stopping || state_->tasks.size() >= state_->maxQueued) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    // A task that stops its own pool cannot wait for itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

size_t TaskPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

void TaskPool::runWorker(const std::shared_ptr<State>& state) {
  for (;;) {
    // Declared outside the lock's scope: the closure and its captures are destroyed with the mutex
    // free.
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) return;  // stopping and drained
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error("Task of {} failed: {}", state->name, e.what());
    } catch (...) {
      log::error("Task of {} failed", state->name);
    }
  }
}

}  // namespace tolvar::runtime
