#pragma once

// Frames and bytes through one tether, each way, and when the last frame
// came: atomics only, so the data path never waits for a status reader.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvar::anchor {

class TrafficCounters {
 public:
  using Clock = std::chrono::steady_clock;

  void received(size_t bytes) noexcept {
    bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
    framesIn_.fetch_add(1, std::memory_order_relaxed);
    lastFrameIn_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void sent(size_t bytes) noexcept {
    bytesOut_.fetch_add(bytes, std::memory_order_relaxed);
    framesOut_.fetch_add(1, std::memory_order_relaxed);
  }

  uint64_t bytesIn() const noexcept { return bytesIn_.load(std::memory_order_relaxed); }
  uint64_t bytesOut() const noexcept { return bytesOut_.load(std::memory_order_relaxed); }
  uint64_t framesIn() const noexcept { return framesIn_.load(std::memory_order_relaxed); }
  uint64_t framesOut() const noexcept { return framesOut_.load(std::memory_order_relaxed); }
  // When the last frame arrived; empty before the first.
  bool anyReceived() const noexcept { return lastFrameIn_.load(std::memory_order_relaxed) != 0; }
  Clock::time_point lastFrameIn() const noexcept {
    return Clock::time_point(Clock::duration(lastFrameIn_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::atomic<uint64_t> framesIn_{0};
  std::atomic<uint64_t> framesOut_{0};
  std::atomic<Clock::rep> lastFrameIn_{0};
};

}  // namespace tolvar::anchor
