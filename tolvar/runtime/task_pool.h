#pragma once

// A fixed set of worker threads for short tasks (one per broker message, per
// received frame, per expired timer). Long loops (pumps, dispatcher,
// heartbeat) get threads of their own instead, so they never starve it.
// The queue is bounded: a full pool refuses work rather than growing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  // workers. Idempotent; also run by the destructor.
  void stop();

  size_t queued() const;

 private:
  void runWorker();

  const size_t maxQueued_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tolvar::runtime
