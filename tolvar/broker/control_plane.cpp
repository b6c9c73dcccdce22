/*
 * Joins the MQTT session to the anchor's message handling across several threads. The network
 * thread filters, budgets and queues in received; routing tasks run the router's handlers, which
 * complete pending requests or decrypt; the handler pool then runs the dispatch. Outgoing messages
 * are sealed first and carry our signature as identifier, which is how received recognises their
 * echo. handlersMutex_ guards the dispatch and its router ids, while queued tasks read the
 * dispatching_ flag without it. After create, startHandling must run before replies or dispatched
 * messages can get through.
 */
#include "tolvar/broker/control_plane.h"

#include "tolvar/log/logger.h"

namespace tolvar::broker {

// The plane is built before the client because the callbacks capture its address. It lives on the
// heap, so that address still holds once the pointer is returned.
Result<std::unique_ptr<ControlPlane>> ControlPlane::create(ControlPlaneSettings settings, runtime::TaskPool& handlers,
                                                           runtime::CancelToken ctx) {
  MqttClientOptions mqtt = std::move(settings.mqtt);
  mqtt.clientId = settings.signature;
  mqtt.maxPayloadBytes = settings.maxPayloadBytes;
  std::unique_ptr<ControlPlane> plane(new ControlPlane(std::move(settings), handlers, std::move(ctx)));
  // If this fails, the plane is destroyed with client_ still null, which disconnect allows for.
  auto client = MqttClient::prepare(std::move(mqtt), plane->callbacks());
  if (!client) return std::move(client).error();
  plane->client_ = std::move(*client);
  // Only now may the network thread call back: the callbacks use client_.
  plane->client_->start();
  return plane;
}

ControlPlane::ControlPlane(ControlPlaneSettings settings, runtime::TaskPool& handlers, runtime::CancelToken ctx)
    : settings_(std::move(settings)),
      handlers_(handlers),
      ctx_(std::move(ctx)),
      routing_(settings_.routingThreads, 65536, "routing"),
      correlator_(settings_.signature),
      queuedBytes_(settings_.maxQueuedBytes) {}

// The session ends before the routing pool stops, so no callback submits to a stopped pool.
// Members are destroyed in reverse order of declaration: without the explicit stop, client_ and
// router_ would go before the pool whose tasks use them.
ControlPlane::~ControlPlane() {
  stopHandling();
  disconnect();
  routing_.stop();
}

MqttCallbacks ControlPlane::callbacks() {
  // Captured by value below, so each callback that logs the name owns a copy of it.
  const std::string& name = settings_.anchorName;
  return MqttCallbacks{
      .onConnected = [this] {
        markStateChange();
        // Subscribing waits for the SUBACK, which this network thread
        // delivers: do it on a routing task.
        routing_.submit([this] { subscribeBothTopics(); });
      },
      .onConnectError = [name](const std::string& e) { log::error("Anchor {} failed to connect to kelm: {}", name, e); },
      .onMessage = [this](MqttMessage&& m) { received(std::move(m)); },
      .onError =
          [this, name](const std::string& e) {
            markStateChange();
            log::error("Anchor {} encountered an error to kelm: {}", name, e);
          },
      .onServerDisconnect =
          [this](const std::optional<std::string>& reason) {
            markStateChange();
            if (reason) {
              log::error("Anchor disconnected from kelm: {}", *reason);
            } else {
              log::error("Anchor disconnected from kelm");
            }
          },
      .onOversized =
          [this, name, limit = settings_.maxPayloadBytes](size_t bytes) {
            // The broker does not say who sent it: all such lines share one place.
            auto suppressed = remoteLines_.admit("oversized");
            // Empty means the line is withheld; otherwise the value feeds the note about
            // suppressed lines.
            if (!suppressed) return;
            log::warn("Anchor {} dropped a control message of {} bytes: larger than {} bytes{}", name, bytes, limit,
                      log::LineLimiter::suppressedNote(*suppressed));
          },
  };
}

void ControlPlane::subscribeBothTopics() {
  // The broker keeps no session: every connection subscribes again.
  auto s = client_->subscribe({settings_.domainTopic, settings_.signature}, 1, deadline(), ctx_.stopToken());
  // Nobody waits for this task, so a failure is only logged; startHandling subscribes for itself
  // and returns its own failure.
  if (!s) {
    log::error("Anchor {} failed to subscribe with control plane: {}", settings_.anchorName, s.error());
    return;
  }
  log::info("Anchor {} subscribed to control plane", settings_.anchorName);
}

template <typename MakeLine>
void ControlPlane::remoteLine(log::Level level, const MqttMessage& publish, std::string_view kind,
                              MakeLine&& makeLine) {
  // Checked before the limiter, so a line the log level hides does not take the sender's place
  // there.
  if (!log::logger().enabled(level)) return;
  // The sender names itself; a message that does not is counted with the
  // others that do not.
  const std::string source = fmt::format("{}|{}", kind, publish.identifier.value_or(""));
  // The kind is part of the key, as in "dropped|abc", so a sender's dropped line does not hold
  // back its decrypt line.
  auto suppressed = remoteLines_.admit(source);
  if (!suppressed) return;
  log::logger().text(level, makeLine() + log::LineLimiter::suppressedNote(*suppressed));
}

// Runs on the network thread, so decryption and handlers are left to the routing task. A message
// that finds the byte budget or the routing queue full is dropped, not waited for.
void ControlPlane::received(MqttMessage&& message) {
  // Our own request, echoed by the domain topic: dropped before decryption.
  if (message.identifier && *message.identifier == settings_.signature) return;
  auto tooMany = [this] { return fmt::format("Anchor {} dropped a control message: too many waiting", settings_.anchorName); };
  auto share = queuedBytes_.take(message.payload.size());
  if (!share) {
    remoteLine(log::Level::Warn, message, "dropped", tooMany);
    return;
  }
  auto shared = std::make_shared<MqttMessage>(std::move(message));
  // The share travels with the task, so the payload stays counted while it waits and while its
  // handlers run.
  auto held = std::make_shared<runtime::ByteBudget::Share>(std::move(*share));
  if (!routing_.submit([this, shared, held] { router_.route(*shared); })) {
    remoteLine(log::Level::Warn, *shared, "dropped", tooMany);
  }
}

Status ControlPlane::waitConnected(Clock::time_point until) { return client_->waitConnected(until, ctx_.stopToken()); }

// The dispatch is stored before any handler that uses it is registered. The mutex is released
// during the subscription, which can wait for the whole time-out while stopHandling needs the same
// lock.
Status ControlPlane::startHandling(Dispatch dispatch) {
  {
    std::lock_guard lock(handlersMutex_);
    dispatch_ = std::move(dispatch);
    dispatching_->store(true);
  }
  // Added before the dispatch handlers, so a reply reaches its waiting request first. Its id is
  // not kept in dispatchIds_: stopHandling leaves it in place and requests can still be answered.
  router_.add(settings_.signature, [this](const MqttMessage& m) { correlator_.deliver(m); });
  // Both topics, acknowledged before the start reports success: a request
  // on the domain topic right after the start must not be lost. (The
  // connection's own subscription may not have been acknowledged yet.)
  if (auto s = client_->subscribe({settings_.domainTopic, settings_.signature}, 1, deadline(), ctx_.stopToken()); !s) {
    return s;
  }
  std::lock_guard lock(handlersMutex_);
  dispatchIds_.push_back(router_.add(settings_.domainTopic, [this](const MqttMessage& m) { openAndDispatch(m); }));
  dispatchIds_.push_back(router_.add(settings_.signature, [this](const MqttMessage& m) { openAndDispatch(m); }));
  return success();
}

// Calling it again does no harm, as the destructor does after an explicit stop: the id list is
// then empty and the flag already false. It does not wait for a dispatch that is already running.
void ControlPlane::stopHandling() {
  std::lock_guard lock(handlersMutex_);
  for (auto id : dispatchIds_) router_.remove(id);
  dispatchIds_.clear();
  // Routing tasks past the router and dispatch tasks still queued see this.
  dispatching_->store(false);
  dispatch_ = nullptr;
}

void ControlPlane::disconnect() {
  if (client_) client_->disconnect();
}

void ControlPlane::openAndDispatch(const MqttMessage& publish) {
  auto tooMany = [this] { return fmt::format("Anchor {} dropped a control message: too many waiting", settings_.anchorName); };
  auto envelope = ParseMsg(publish);
  if (!envelope) {
    remoteLine(log::Level::Error, publish, "decrypt", [&] {
      return fmt::format("Anchor {} failed to decrypt message: {}", settings_.anchorName, envelope.error());
    });
    return;
  }
  // Counts both copies the task will hold. A 1000-byte payload with a 900-byte body takes 1900
  // here, on top of the 1000 that received took for the routing task still running.
  auto share = queuedBytes_.take(publish.payload.size() + envelope->body.size());
  if (!share) {
    remoteLine(log::Level::Warn, publish, "dropped", tooMany);
    return;
  }
  auto held = std::make_shared<runtime::ByteBudget::Share>(std::move(*share));
  // Submitted under the lock, so that once stopHandling has returned no
  // task is added and every queued one finds the flag cleared.
  std::lock_guard lock(handlersMutex_);
  // Empty once stopHandling has run: a routing task that had already passed the router ends here.
  if (!dispatch_) return;
  // Captures no pointer to this object. The flag is shared, so a task still queued in the outside
  // pool can read it even after the plane is gone.
  auto task = [dispatch = dispatch_, live = dispatching_, held, publish, opened = std::move(*envelope)] {
    if (live->load()) dispatch(publish, opened);
  };
  if (!handlers_.submit(std::move(task))) remoteLine(log::Level::Warn, publish, "dropped", tooMany);
}

// Logs only a failed decryption; a frame that decrypts but is malformed is left to the caller,
// which gets the error in both cases.
Result<Envelope> ControlPlane::ParseMsg(const MqttMessage& publish) {
  OpenError failure{false, Error("")};
  auto envelope = openEnvelope(publish.payload, settings_.domainKey, &failure);
  if (!envelope && failure.decryption) {
    remoteLine(log::Level::Error, publish, "domain-key", [&] {
      return fmt::format("Anchor {} failed to decrypt message with domain key, the domain may be compromised: {}",
                         settings_.anchorName, failure.error);
    });
  }
  return envelope;
}

Result<MqttMessage> ControlPlane::TransmitMsg(const std::string& topic, MessageType type, std::string_view body) {
  // Taken before sealing, so the time-out covers the whole call and not just the wait.
  const auto until = deadline();
  auto sealed = sealEnvelope(type, body, settings_.domainKey);
  if (!sealed) return std::move(sealed).error();
  const std::string payload(crypto::textView(*sealed));
  PublishProperties properties;
  properties.identifier = settings_.signature;
  // Zero means asked once. With the defaults, a domain question without an answer goes out at
  // about 0, 1, 2, 3 and 4 seconds and ends at 5.
  const auto askAgainEvery =
      topic == settings_.domainTopic ? settings_.askDomainAgainEvery : std::chrono::milliseconds(0);
  // The lambda may capture by reference because request returns only when it has finished
  // publishing. Each repeat sends the same sealed bytes.
  return correlator_.request([&](const PublishProperties& p) { return client_->publish(topic, payload, p); },
                             std::move(properties), until, ctx_.stopToken(), askAgainEvery);
}

// Sets no correlation data or response topic, so a receiver's ReplyMsg refuses to answer such a
// message.
Status ControlPlane::SendMsg(const std::string& topic, MessageType type, std::string_view body) {
  auto sealed = sealEnvelope(type, body, settings_.domainKey);
  if (!sealed) return std::move(sealed).error();
  PublishProperties properties;
  properties.identifier = settings_.signature;
  return client_->publish(topic, crypto::textView(*sealed), properties);
}

Status ControlPlane::ReplyMsg(const MqttMessage& request, MessageType type, std::string_view body) {
  auto sealed = sealEnvelope(type, body, settings_.domainKey);
  if (!sealed) return std::move(sealed).error();
  if (!request.hasProperties) return Error("msg has no properties");
  // Without both there is no topic to publish to or no waiting request to match.
  if (!request.correlationData || request.responseTopic.empty()) {
    return Error("msg has no correlation data or response topic");
  }
  PublishProperties properties;
  properties.identifier = settings_.signature;
  properties.correlationData = request.correlationData;
  return client_->publish(request.responseTopic, crypto::textView(*sealed), properties);
}

}  // namespace tolvar::broker
