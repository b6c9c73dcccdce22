#pragma once

// A route: the next hop (an anchor's signature) that frames for one
// destination anchor are handed to. Learned on demand by ARP, kept while
// packets go through, expired after `cacheTime` without one.
//
// The expiry removes the route from the anchor's table only while the table
// still holds this very route, so a stale timer never removes the newer
// route that replaced it; it runs at most once and never blocks.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tolvar/runtime/timer_service.h"

namespace tolvar::anchor {

class Anchor;

class Route : public std::enable_shared_from_this<Route> {
 public:
  static std::shared_ptr<Route> create(std::weak_ptr<Anchor> anchor, std::string dst, std::string nextHop,
                                       runtime::TimerService& timers, std::chrono::milliseconds lifetime);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  const std::string& dst() const noexcept { return dst_; }
  const std::string& nextHop() const noexcept { return nextHop_; }

  // Restarts the expiry with its full duration.
  void resetTimeout();
  // Expires the route now, on the calling thread.
  void triggerTimeout();
  bool expired() const noexcept { return expired_.load(); }
  std::chrono::steady_clock::time_point createdAt() const noexcept { return createdAt_; }

 private:
  Route(std::weak_ptr<Anchor> anchor, std::string dst, std::string nextHop);
  void expire();

  const std::weak_ptr<Anchor> anchor_;
  const std::string dst_;
  const std::string nextHop_;
  runtime::OneShotTimer timeout_;
  std::atomic<bool> expired_{false};
  const std::chrono::steady_clock::time_point createdAt_ = std::chrono::steady_clock::now();
};

}  // namespace tolvar::anchor
