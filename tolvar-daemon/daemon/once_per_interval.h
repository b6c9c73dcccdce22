#pragma once

// Lets a repeated event through once per key and interval: refusals of one
// local user, or a web page knocking on the IPC port, log one line per
// minute rather than one per connection.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvar::daemon {

class OncePerInterval {
 public:
  explicit OncePerInterval(std::chrono::milliseconds interval) : interval_(interval) {}

  // True for the first event of `key` in each interval.
  bool allow(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (last_.size() >= kMaxKeys) std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval_; });
    if (last_.size() >= kMaxKeys) return false;  // the keys are users; this many at once is a flood
    auto [it, inserted] = last_.try_emplace(key, now);
    if (inserted) return true;
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }

 private:
  static constexpr size_t kMaxKeys = 4096;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace tolvar::daemon
