/*
 * Keeps handlers by exact topic, without wildcard matching, and calls the matching ones on the
 * thread that calls route().
 */
#include "tolvar/broker/topic_router.h"

#include <algorithm>

namespace tolvar::broker {

TopicRouter::HandlerId TopicRouter::add(std::string topic, Handler handler) {
  std::lock_guard lock(mutex_);
  const HandlerId id = nextId_++;
  entries_.push_back({id, std::move(topic), std::make_shared<Handler>(std::move(handler))});
  return id;
}

void TopicRouter::remove(HandlerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void TopicRouter::route(const MqttMessage& message) const {
  // Shared pointers keep each handler alive through its call even if remove() erases the entry
  // meanwhile; handlers may themselves call add() or remove().
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.topic == message.topic) handlers.push_back(e.handler);
    }
  }
  for (const auto& handler : handlers) (*handler)(message);
}

}  // namespace tolvar::broker
