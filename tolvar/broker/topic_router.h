#pragma once

// Hands each received publish to the handlers registered for its topic, one
// after the other in registration order (for the anchor topic: first the
// correlator, then the message dispatcher).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tolvar/broker/mqtt_client.h"

namespace tolvar::broker {

class TopicRouter {
 public:
  using Handler = std::function<void(const MqttMessage&)>;
  using HandlerId = uint64_t;

  HandlerId add(std::string topic, Handler handler);
  // A handler being called right now finishes its call; no later call starts.
  void remove(HandlerId id);
  // Calls the handlers of the message's topic; no lock is held during a call.
  void route(const MqttMessage& message) const;

 private:
  struct Entry {
    HandlerId id;
    std::string topic;
    std::shared_ptr<Handler> handler;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  HandlerId nextId_ = 1;
};

}  // namespace tolvar::broker
