/*
 * Counts streams per requester and in total under one mutex; each successful acquire is paired
 * with one release.
 */
#include "tolvar/anchor/ingress_limits.h"

namespace tolvar::anchor {

bool IngressLimits::acquire(const std::string& requester) {
  std::lock_guard lock(mutex_);
  if (total_ >= settings_.total) return false;
  auto [it, inserted] = perRequester_.try_emplace(requester, 0);
  if (it->second >= settings_.perRequester) return false;
  ++it->second;
  ++total_;
  return true;
}

void IngressLimits::release(const std::string& requester) {
  std::lock_guard lock(mutex_);
  auto it = perRequester_.find(requester);
  // An unknown requester leaves total_ alone, so it stays the sum of the per-requester counts.
  if (it == perRequester_.end()) return;
  --total_;
  if (--it->second == 0) perRequester_.erase(it);
}

bool IngressLimits::refusalWorthLogging(std::chrono::steady_clock::duration interval) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The flag lets the first refusal through whatever the steady clock reads.
  if (loggedOnce_ && now - lastLogged_ < interval) return false;
  loggedOnce_ = true;
  lastLogged_ = now;
  return true;
}

}  // namespace tolvar::anchor
