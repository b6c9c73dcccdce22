#pragma once

// A value replaced as a whole and read without locks by other tasks (an
// anchor's session, lease, address, subnet): readers get a snapshot that stays
// valid for as long as they hold it, whatever writers do meanwhile.

#include <atomic>
#include <memory>
#include <utility>

namespace tolvar::runtime {

template <typename T>
class AtomicRef {
 public:
  AtomicRef() = default;
  explicit AtomicRef(T value) : ptr_(std::make_shared<const T>(std::move(value))) {}

  // The current value, or null when there is none.
  std::shared_ptr<const T> load() const { return ptr_.load(); }
  void store(T value) { ptr_.store(std::make_shared<const T>(std::move(value))); }
  void store(std::shared_ptr<const T> value) { ptr_.store(std::move(value)); }
  void reset() { ptr_.store(nullptr); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> value) { return ptr_.exchange(std::move(value)); }
  // Clears the value only while it is still `expected` (the same record, not
  // an equal one), so a late writer never drops a newer value.
  bool resetIf(std::shared_ptr<const T> expected) {
    return ptr_.compare_exchange_strong(expected, std::shared_ptr<const T>());
  }

 private:
  std::atomic<std::shared_ptr<const T>> ptr_;
};

}  // namespace tolvar::runtime
