#pragma once

// A shared allowance of bytes for data that waits in queues: whoever queues
// takes a share first and gives it back when the data is gone, so a flood of
// input is refused instead of growing memory without bound.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tolvar::runtime {

class ByteBudget {
  struct State {
    explicit State(size_t l) : limit(l) {}
    const size_t limit;
    std::atomic<size_t> used{0};
  };

 public:
  // Gives its bytes back when the last copy goes.
  class Share {
   public:
    Share(std::shared_ptr<State> state, size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    Share(Share&& other) noexcept : state_(std::move(other.state_)), bytes_(other.bytes_) {}
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      if (state_) state_->used.fetch_sub(bytes_, std::memory_order_acq_rel);
    }

   private:
    std::shared_ptr<State> state_;
    size_t bytes_;
  };

  explicit ByteBudget(size_t limit) : state_(std::make_shared<State>(limit)) {}

  // A share of `bytes`, or nothing when it would exceed the limit.
  std::optional<Share> take(size_t bytes) {
    size_t used = state_->used.load(std::memory_order_relaxed);
    do {
      if (bytes > state_->limit || used > state_->limit - bytes) return std::nullopt;
    } while (!state_->used.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
    return Share(state_, bytes);
  }

  size_t used() const { return state_->used.load(std::memory_order_acquire); }
  size_t limit() const { return state_->limit; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvar::runtime
