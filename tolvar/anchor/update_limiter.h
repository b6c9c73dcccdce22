#pragma once

// At most one event per key and interval: the updates and error lines that
// a stream of bad frames would otherwise repeat for every packet. Each key
// belongs to an owner (the peer whose frames caused it). What is held is
// bounded in bytes: keys and owners longer than a bound are refused outright,
// each owner holds at most its share of keys, and when all the places are
// recent a new owner takes one from the owner that holds the most, so one
// peer's flood can neither grow memory nor use up the updates of the others.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvar::anchor {

struct UpdateLimiterBounds {
  size_t maxKeys = 4096;
  size_t maxKeysPerOwner = 256;
  // Longer owners or keys are refused: ours are signatures and identifiers
  // of a few dozen bytes.
  size_t maxKeyBytes = 128;
};

class UpdateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UpdateLimiter(Clock::duration interval, UpdateLimiterBounds bounds = {})
      : interval_(interval), bounds_(bounds) {}

  // True when `owner`'s `key` had no event within the interval; the event is
  // then counted for it.
  bool allow(std::string_view owner, std::string_view key, Clock::time_point now = Clock::now());

  // The bytes of keys and owners held now.
  size_t heldBytes() const;
  size_t heldKeys() const;

 private:
  struct Owner {
    std::unordered_map<std::string, Clock::time_point> last;
  };
  // Forgets the keys older than the interval, at most a few times per
  // interval.
  void sweep(Clock::time_point now);
  void forgetOlderThan(Clock::time_point cutoff);
  void forgetOlderThan(Owner& owner, Clock::time_point cutoff);
  // Frees one place held by the owner with the most keys, its oldest key;
  // false when that owner is `asking` itself or holds no more than it.
  bool takePlaceFromLargest(const std::string& asking, size_t askingHolds);
  void eraseKey(std::unordered_map<std::string, Owner>::iterator owner,
                std::unordered_map<std::string, Clock::time_point>::iterator key);

  const Clock::duration interval_;
  const UpdateLimiterBounds bounds_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Owner> owners_;
  size_t keys_ = 0;
  size_t bytes_ = 0;
  Clock::time_point nextSweep_{};
};

}  // namespace tolvar::anchor
