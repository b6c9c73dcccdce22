#pragma once

// An anchor's side of the broker: its MQTT session, the topic router, the
// correlator and the sealed envelope, behind the three ways of sending
// (request, one-way, reply) and the receive path.
//
// Receive path: the session's network thread drops the anchor's own
// publishes coming back through the domain topic (user property
// "Identifier" equal to our signature) before any decryption, copies the
// rest and starts one routing task each on a small pool of its own. The
// routing task runs the topic's handlers in order: for the anchor topic the
// correlator, then openAndDispatch; for the domain topic openAndDispatch. It
// opens the envelope and hands the message to the anchor's dispatch on the
// handler pool. Replies never wait behind slow handlers.
//
// Everything received is outside input until it opens, and the domain key
// is derived from public facts: a payload above maxPayloadBytes is dropped
// before it is copied, and the messages waiting for routing or dispatch
// together hold at most maxQueuedBytes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/log/line_limiter.h"
#include "tolvar/log/logger.h"
#include "tolvar/broker/correlator.h"
#include "tolvar/broker/envelope.h"
#include "tolvar/broker/mqtt_client.h"
#include "tolvar/broker/topic_router.h"
#include "tolvar/runtime/byte_budget.h"
#include "tolvar/runtime/cancellation.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::broker {

struct ControlPlaneSettings {
  std::string anchorName;       // for log lines
  std::string signature;        // client id, anchor topic, "Identifier"
  std::string domainTopic;      // the domain's id
  std::vector<uint8_t> domainKey;
  std::chrono::milliseconds timeout{5000};  // of every publish and request
  // A question to the whole domain (who routes to, who serves an address)
  // is asked again this often until answered or timed out: a member that
  // was away when it was first asked (a portal restarting) answers the next
  // one instead of the asker waiting out the time-out. The first answer wins.
  std::chrono::milliseconds askDomainAgainEvery{1000};
  MqttClientOptions mqtt;       // host, port, TLS; the client id becomes the signature
  size_t routingThreads = 2;
  // The largest control message is an offer's SDP (a few KiB) or a stream
  // request with its 1568-byte key; 64 KiB leaves ample room.
  size_t maxPayloadBytes = 64 * 1024;
  size_t maxQueuedBytes = 16 * 1024 * 1024;
};

class ControlPlane {
 public:
  // Handles one opened message (the anchor's dispatch on its type).
  using Dispatch = std::function<void(const MqttMessage& publish, const Envelope& envelope)>;

  // Creates the session, which starts connecting at once and keeps
  // reconnecting; every connection subscribes to both topics again.
  // `handlers` runs the dispatched messages and must outlive this object.
  static Result<std::unique_ptr<ControlPlane>> create(ControlPlaneSettings settings, runtime::TaskPool& handlers,
                                                      runtime::CancelToken ctx);
  ~ControlPlane();

  Status waitConnected(Clock::time_point deadline);
  // The correlator joins the router for the anchor topic, both topics are
  // subscribed (QoS 1) and acknowledged, then `dispatch` is registered for
  // both.
  Status startHandling(Dispatch dispatch);
  // No handler starts after this returns, for messages that arrive later or
  // for those still waiting to be routed or dispatched.
  void stopHandling();
  // Sends DISCONNECT and ends the session's thread.
  void disconnect();

  // A request and its first reply, within the time-out ("context ended").
  Result<MqttMessage> TransmitMsg(const std::string& topic, MessageType type, std::string_view body);
  // One-way; done once handed to the connection.
  Status SendMsg(const std::string& topic, MessageType type, std::string_view body);
  // To the request's response topic, with its correlation data.
  Status ReplyMsg(const MqttMessage& request, MessageType type, std::string_view body);
  // Decrypts with the domain key and splits the envelope; a decryption
  // failure is logged.
  Result<Envelope> ParseMsg(const MqttMessage& publish);

  bool connected() const { return client_->connected(); }
  // When the connection last came up or went down (or the session began).
  std::chrono::system_clock::time_point connectedStateSince() const {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(stateSince_.load(std::memory_order_relaxed)));
  }
  // The machine's network changed: a new connection at once.
  void reconnectNow() { client_->reconnectNow(); }
  const std::string& signature() const noexcept { return settings_.signature; }

 private:
  ControlPlane(ControlPlaneSettings settings, runtime::TaskPool& handlers, runtime::CancelToken ctx);
  MqttCallbacks callbacks();
  void received(MqttMessage&& message);
  void subscribeBothTopics();
  // Opens a message routed to a topic and hands it to the dispatch.
  void openAndDispatch(const MqttMessage& publish);
  Clock::time_point deadline() const { return Clock::now() + settings_.timeout; }
  // A line about a message from `publish`'s sender, unless that sender had
  // one within the interval; `line` is formatted only when it goes out.
  template <typename MakeLine>
  void remoteLine(log::Level level, const MqttMessage& publish, std::string_view kind, MakeLine&& makeLine);

  const ControlPlaneSettings settings_;
  runtime::TaskPool& handlers_;
  runtime::CancelToken ctx_;
  runtime::TaskPool routing_;
  TopicRouter router_;
  Correlator correlator_;
  std::unique_ptr<MqttClient> client_;
  std::atomic<std::chrono::system_clock::rep> stateSince_{std::chrono::system_clock::now().time_since_epoch().count()};
  void markStateChange() {
    stateSince_.store(std::chrono::system_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  runtime::ByteBudget queuedBytes_;
  // Lines that members' messages cause: at most one per sender and interval.
  log::LineLimiter remoteLines_;

  std::mutex handlersMutex_;
  std::vector<TopicRouter::HandlerId> dispatchIds_;
  Dispatch dispatch_;
  // Cleared by stopHandling; dispatch tasks still queued check it first.
  std::shared_ptr<std::atomic<bool>> dispatching_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tolvar::broker
