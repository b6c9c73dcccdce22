#pragma once

// A fixed set of worker threads for short tasks (one per broker message, per
// received frame, per expired timer). Long loops (pumps, dispatcher,
// heartbeat) get threads of their own instead, so they never starve it.
// The queue is bounded: a full pool refuses work rather than growing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvar::runtime {

class TaskPool {
 public:
  explicit TaskPool(size_t threads, size_t maxQueued = 65536, std::string name = "tasks");
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false when the queue is full or the pool is stopping.
  // A task that throws is logged and dropped; the worker lives on.
  bool submit(std::function<void()> task);

  // Refuses new tasks, runs the ones already queued, then joins the
  // workers. Idempotent; also run by the destructor. A task may stop (and
  // destroy) its own pool, as when it drops the last reference to the
  // object that owns the pool: its worker is then let go instead of joined.
  void stop();

  size_t queued() const;

 private:
  // What the workers use, shared with them: a worker let go by a pool that
  // its own task destroyed still has it when that task returns.
  struct State {
    State(size_t maxQueued, std::string name) : maxQueued(maxQueued), name(std::move(name)) {}
    const size_t maxQueued;
    const std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };

  static void runWorker(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvar::runtime
