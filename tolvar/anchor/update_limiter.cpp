#include "tolvar/anchor/update_limiter.h"

namespace tolvar::anchor {

bool UpdateLimiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = last_.find(std::string(key));
  if (found != last_.end()) {
    if (now - found->second < interval_) return false;
    found->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_) {
    forgetOlderThan(now - interval_);
    if (last_.size() >= maxKeys_) return false;
  }
  last_.emplace(std::string(key), now);
  return true;
}

void UpdateLimiter::forgetOlderThan(Clock::time_point cutoff) {
  std::erase_if(last_, [&](const auto& entry) { return entry.second <= cutoff; });
}

}  // namespace tolvar::anchor
