#pragma once

// Bounds on the ingress streams an anchor holds. Any member of the domain
// can ask for streams, and a requester picks its own response topic, so a
// bound per requester alone is evaded by changing topics: the total is
// bounded too. A refused request gets no reply, as if nobody served it.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvar::anchor {

struct IngressLimitSettings {
  // A client reaching the web through a portal holds one stream per
  // destination address for a minute: a few thousand is generous.
  size_t perRequester = 2048;
  // About 2 KB each (a prepared cipher context and the record).
  size_t total = 16384;
};

class IngressLimits {
 public:
  explicit IngressLimits(IngressLimitSettings settings) : settings_(settings) {}

  // Takes a place for one more stream of `requester`; false when a bound is
  // reached.
  bool acquire(const std::string& requester);
  void release(const std::string& requester);
  // True at most once per `interval`, for the log line of a refusal.
  bool refusalWorthLogging(std::chrono::steady_clock::duration interval = std::chrono::seconds(10));

 private:
  const IngressLimitSettings settings_;
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> perRequester_;
  size_t total_ = 0;
  std::chrono::steady_clock::time_point lastLogged_{};
  bool loggedOnce_ = false;
};

}  // namespace tolvar::anchor
