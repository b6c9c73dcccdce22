#pragma once

// At most one event per key and interval: the updates and error lines that
// a stream of bad frames would otherwise repeat for every packet. The keys
// held are bounded; when they are all recent, further new keys are refused
// until the oldest age out, so a flood of distinct keys costs no memory.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvar::anchor {

class UpdateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UpdateLimiter(Clock::duration interval, size_t maxKeys = 4096) : interval_(interval), maxKeys_(maxKeys) {}

  // True when `key` had no event within the interval; the event is then
  // counted for it.
  bool allow(std::string_view key, Clock::time_point now = Clock::now());

 private:
  void forgetOlderThan(Clock::time_point cutoff);

  const Clock::duration interval_;
  const size_t maxKeys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace tolvar::anchor
