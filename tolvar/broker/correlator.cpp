/*
 * Matches replies to requests through a map from correlation data to a waiter. request registers
 * its waiter, publishes and sleeps; deliver, called from another thread, fills the waiter and
 * wakes it. One mutex guards the map and the replies.
 */
#include "tolvar/broker/correlator.h"

#include <algorithm>
#include <chrono>

namespace tolvar::broker {

// With 1000 stored and a clock at 990 the result is 1001. A thread that loses the exchange gets
// the newer value in last and computes again.
std::string Correlator::nextCorrelationData() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastNanos_.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = std::max(now, last + 1);
  } while (!lastNanos_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return std::to_string(next);
}

Result<MqttMessage> Correlator::request(const Publish& publish, PublishProperties properties,
                                        Clock::time_point deadline, std::stop_token cancel,
                                        std::chrono::milliseconds askAgainEvery) {
  const std::string correlation = nextCorrelationData();
  auto waiter = std::make_shared<Waiter>();
  {
    // Registered before publishing, since the reply can arrive before publish returns.
    std::lock_guard lock(mutex_);
    pending_[correlation] = waiter;
  }
  properties.correlationData = correlation;
  properties.responseTopic = responseTopic_;

  const auto forget = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(correlation);
  };
  if (auto published = publish(properties); !published) {
    forget();
    return std::move(published).error();
  }

  std::unique_lock lock(mutex_);
  const auto answered = [&] { return waiter->reply.has_value(); };
  bool replied = false;
  for (;;) {
    const auto askAgainAt = askAgainEvery.count() > 0 ? Clock::now() + askAgainEvery : deadline;
    replied = replied_.wait_until(lock, cancel, std::min(askAgainAt, deadline), answered);
    if (replied || cancel.stop_requested() || Clock::now() >= deadline) break;
    // deliver needs this mutex, so it is not held while publishing. A reply that comes meanwhile
    // is seen by the next wait's predicate.
    lock.unlock();
    (void)publish(properties);
    lock.lock();
  }
  pending_.erase(correlation);
  if (!replied) return Error(std::string(kContextEndedText), cancel.stop_requested() ? Errc::cancelled : Errc::timeout);
  // deliver has already erased the map entry; our shared pointer keeps the waiter alive.
  return std::move(*waiter->reply);
}

bool Correlator::deliver(const MqttMessage& reply) {
  if (!reply.correlationData) return false;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(*reply.correlationData);
  if (it == pending_.end()) return false;
  // The first reply wins; the entry goes with it.
  it->second->reply = reply;
  pending_.erase(it);
  // All requests share one condition variable, so each is woken and checks its own waiter.
  replied_.notify_all();
  return true;
}

size_t Correlator::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace tolvar::broker
