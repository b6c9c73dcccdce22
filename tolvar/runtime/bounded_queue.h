#pragma once

// A multi-producer queue with a bound on its length. The capacity is a limit,
// not an allocation: storage grows as items arrive and shrinks as they leave,
// so an anchor's two million-packet queues cost almost nothing while empty.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "tolvar/base/result.h"
#include "tolvar/runtime/cancellation.h"

namespace tolvar::runtime {

inline Error queueClosedError() { return Error("queue closed", Errc::closed); }

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends without waiting; false (and `item` untouched) when the queue is
  // full or closed.
  bool tryPush(T&& item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Appends items from the front of `items` while there is room, without
  // waiting, and wakes the consumers once; returns how many were taken
  // (moved from). A batch costs one wake-up instead of one per item.
  size_t tryPushMany(std::span<T> items) {
    size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return 0;
      while (taken < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[taken++]));
    }
    if (taken == 1) notEmpty_.notify_one();
    if (taken > 1) notEmpty_.notify_all();
    return taken;
  }

  // Appends, waiting for room until the deadline or cancellation.
  Status push(T&& item, const CancelToken& token, Clock::time_point deadline) {
    {
      std::unique_lock lock(mutex_);
      Status room = token.waitUntil(notFull_, lock, deadline,
                                    [&] { return closed_ || items_.size() < capacity_; });
      if (!room.ok()) return room;
      if (closed_) return queueClosedError();
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return success();
  }

  // The oldest item if one is waiting, without waiting.
  std::optional<T> tryPop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return item;
  }

  // Moves up to out.size() waiting items into `out` from its first slot on,
  // without waiting; returns how many.
  size_t tryPopMany(std::span<T> out) {
    size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      while (taken < out.size() && !items_.empty()) {
        out[taken++] = std::move(items_.front());
        items_.pop_front();
      }
    }
    if (taken > 0) notFull_.notify_all();
    return taken;
  }

  // Waits for an item until the deadline or cancellation; Errc::closed once
  // the queue is closed and drained.
  Result<T> pop(const CancelToken& token, Clock::time_point deadline) {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      Status ready = token.waitUntil(notEmpty_, lock, deadline, [&] { return closed_ || !items_.empty(); });
      if (!ready.ok()) return std::move(ready).error();
      if (items_.empty()) return queueClosedError();
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return std::move(*item);
  }

  // Refuses further pushes and wakes every waiter; items already queued can
  // still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Drops every queued item (their buffers are freed here).
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
    }
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  size_t capacity() const noexcept { return capacity_; }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tolvar::runtime
