/*
 * Lets an owner's key through at most once per interval while its time stamp is remembered, and
 * bounds how many stamps are held. A known key is judged by its stamp alone; a new one must fit
 * the per-owner cap, then the table cap, with stale stamps swept out when either is reached. If
 * the table stays full, the owner holding the most may lose its oldest stamp. The helpers run
 * under the lock `allow` takes, and owners left without keys are dropped.
 */
#include "tolvar/anchor/update_limiter.h"

#include <algorithm>

namespace tolvar::anchor {

bool UpdateLimiter::allow(std::string_view owner, std::string_view key, Clock::time_point now) {
  if (owner.size() > bounds_.maxKeyBytes || key.size() > bounds_.maxKeyBytes) return false;
  std::lock_guard lock(mutex_);
  const std::string ownerKey(owner);
  auto holder = owners_.find(ownerKey);
  if (holder != owners_.end()) {
    auto found = holder->second.last.find(std::string(key));
    if (found != holder->second.last.end()) {
      // A refusal leaves the stamp alone, so retries don't prolong the wait: with a 10 s interval,
      // passing at 0 and refused at 6, a key passes again at 10.
      if (now - found->second < interval_) return false;
      found->second = now;
      return true;
    }
    if (holder->second.last.size() >= bounds_.maxKeysPerOwner) {
      sweep(now);
      holder = owners_.find(ownerKey);
      if (holder != owners_.end() && holder->second.last.size() >= bounds_.maxKeysPerOwner) return false;
    }
  }
  if (keys_ >= bounds_.maxKeys) {
    sweep(now);
    // The walk may have dropped this owner's entry.
    holder = owners_.find(ownerKey);
    const size_t holds = holder == owners_.end() ? 0 : holder->second.last.size();
    if (keys_ >= bounds_.maxKeys && !takePlaceFromLargest(ownerKey, holds)) return false;
    holder = owners_.find(ownerKey);
  }
  if (holder == owners_.end()) {
    holder = owners_.emplace(ownerKey, Owner{}).first;
    bytes_ += ownerKey.size();
  }
  holder->second.last.emplace(std::string(key), now);
  ++keys_;
  // Counts name lengths only, the owner's once, not container overhead.
  bytes_ += key.size();
  return true;
}

size_t UpdateLimiter::heldBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t UpdateLimiter::heldKeys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void UpdateLimiter::sweep(Clock::time_point now) {
  // A flood keeps the table full: the walk runs a few times per interval,
  // not once per frame.
  if (now < nextSweep_) return;
  nextSweep_ = now + interval_ / 4;
  forgetOlderThan(now - interval_);
}

void UpdateLimiter::forgetOlderThan(Clock::time_point cutoff) {
  for (auto owner = owners_.begin(); owner != owners_.end();) {
    forgetOlderThan(owner->second, cutoff);
    if (owner->second.last.empty()) {
      bytes_ -= owner->first.size();
      owner = owners_.erase(owner);
    } else {
      ++owner;
    }
  }
}

void UpdateLimiter::forgetOlderThan(Owner& owner, Clock::time_point cutoff) {
  std::erase_if(owner.last, [&](const auto& entry) {
    // A stamp exactly one interval old goes, matching `allow`, which would let that key pass
    // anyway.
    if (entry.second > cutoff) return false;
    --keys_;
    bytes_ -= entry.first.size();
    return true;
  });
}

bool UpdateLimiter::takePlaceFromLargest(const std::string& asking, size_t askingHolds) {
  auto largest = std::max_element(owners_.begin(), owners_.end(), [](const auto& a, const auto& b) {
    return a.second.last.size() < b.second.last.size();
  });
  // With 3 held by the asker, a largest of 4 refuses; 5 gives one up, leaving 4 each.
  if (largest == owners_.end() || largest->first == asking || largest->second.last.size() <= askingHolds + 1) {
    return false;
  }
  auto oldest = std::min_element(largest->second.last.begin(), largest->second.last.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  eraseKey(largest, oldest);
  return true;
}

void UpdateLimiter::eraseKey(std::unordered_map<std::string, Owner>::iterator owner,
                             std::unordered_map<std::string, Clock::time_point>::iterator key) {
  --keys_;
  // Sizes are read before erasing, which destroys the strings.
  bytes_ -= key->first.size();
  owner->second.last.erase(key);
  if (owner->second.last.empty()) {
    bytes_ -= owner->first.size();
    owners_.erase(owner);
  }
}

}  // namespace tolvar::anchor
