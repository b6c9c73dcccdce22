#pragma once

// Requests and their replies over the broker. Each request carries
// correlation data (the decimal time in nanoseconds, kept unique per
// correlator even when the clock is coarse or two requests start at once)
// and the anchor topic as its response topic; the first reply with that
// correlation data wins, later ones find nothing and are dropped without
// blocking anybody.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "tolvar/base/result.h"
#include "tolvar/broker/mqtt_client.h"

namespace tolvar::broker {

inline constexpr std::string_view kContextEndedText = "context ended";

class Correlator {
 public:
  using Publish = std::function<Status(const PublishProperties&)>;

  explicit Correlator(std::string responseTopic) : responseTopic_(std::move(responseTopic)) {}

  const std::string& responseTopic() const noexcept { return responseTopic_; }

  // Sets the correlation data and response topic on `properties`, publishes
  // through `publish` and waits for the first reply. A failed publish returns
  // its error; the deadline or the cancellation returns "context ended".
  // With `askAgainEvery`, a request still unanswered is published again
  // that often, with the same correlation data, until the deadline (a
  // failed publish then only waits for the next turn).
  Result<MqttMessage> request(const Publish& publish, PublishProperties properties, Clock::time_point deadline,
                              std::stop_token cancel,
                              std::chrono::milliseconds askAgainEvery = std::chrono::milliseconds(0));

  // The router's handler for the response topic: hands a reply to its
  // waiting request. False when nobody waits for it (it is dropped).
  bool deliver(const MqttMessage& reply);

  // Decimal nanoseconds since the Unix epoch, strictly increasing.
  std::string nextCorrelationData();

  size_t pending() const;

 private:
  struct Waiter {
    std::optional<MqttMessage> reply;
  };

  const std::string responseTopic_;
  std::atomic<int64_t> lastNanos_{0};
  mutable std::mutex mutex_;
  std::condition_variable_any replied_;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
};

}  // namespace tolvar::broker
