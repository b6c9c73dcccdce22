/*
 * Keeps one MQTT v5 session to a broker alive and passes its events to the owner's callbacks. A
 * network thread in run() waits until an attempt is due, connects, then pumps mosquitto_loop until
 * the connection ends and the next try is scheduled. The static callbacks fire inside library
 * calls and record state that connectionEnded() later turns into a report. Other threads leave
 * their requests as flags under mutex_, and changed_ wakes whoever waits. The back-off and
 * schedule fields need no lock, because the network thread alone touches them.
 */
#include "tolvar/broker/mqtt_client.h"

#include <algorithm>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tolvar/net/tcp.h"

namespace tolvar::broker {
namespace {

// Longest single wait inside mosquitto_loop. Notifying changed_ does not end that wait, so with an
// active socket a stop, a reconnect request or the connect time-out may be noticed up to about 100
// ms late.
constexpr int kLoopWaitMillis = 100;
constexpr int kKeepAliveNone = 0;  // no MQTT pings; TCP probes notice a dead link
constexpr auto kDisconnectFlush = std::chrono::seconds(1);

void initLibrary() {
  // libmosquitto's global state lives for the whole process.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// MOSQ_ERR_ERRNO only says that the detail is in errno, so call this before anything else can
// overwrite errno.
std::string libraryError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

struct PropertiesDeleter {
  void operator()(mosquitto_property* p) const noexcept { mosquitto_property_free_all(&p); }
};
using PropertiesPtr = std::unique_ptr<mosquitto_property, PropertiesDeleter>;

MqttMessage copyMessage(const mosquitto_message* message, const mosquitto_property* props) {
  MqttMessage copy;
  copy.topic = message->topic != nullptr ? message->topic : "";
  copy.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  copy.hasProperties = props != nullptr;
  if (props == nullptr) return copy;

  char* key = nullptr;
  char* value = nullptr;
  // Passing true as the last argument skips the pair p stands on; without it the search would find
  // the same pair forever. Key and value are fresh allocations for each pair, hence the two frees
  // per round.
  for (const mosquitto_property* p = mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &key, &value, false);
       p != nullptr; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value, true)) {
    if (!copy.identifier && key != nullptr && std::strcmp(key, "Identifier") == 0) copy.identifier = value;
    std::free(key);
    std::free(value);
    key = value = nullptr;
  }
  char* topic = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) != nullptr && topic != nullptr) {
    copy.responseTopic = topic;
  }
  std::free(topic);
  void* data = nullptr;
  uint16_t length = 0;
  // Copied by length, since correlation data is binary and may contain zero bytes. The optional
  // stays empty only when the property is absent.
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) != nullptr) {
    copy.correlationData.emplace(static_cast<const char*>(data), length);
  }
  std::free(data);
  return copy;
}

}  // namespace

// The network thread runs before this returns, so callbacks may fire before the caller holds the
// client. Where they need the pointer, use prepare() and then start().
Result<std::unique_ptr<MqttClient>> MqttClient::create(MqttClientOptions options, MqttCallbacks callbacks) {
  auto client = prepare(std::move(options), std::move(callbacks));
  if (client) (*client)->start();
  return client;
}

Result<std::unique_ptr<MqttClient>> MqttClient::prepare(MqttClientOptions options, MqttCallbacks callbacks) {
  initLibrary();
  std::unique_ptr<MqttClient> client(new MqttClient(std::move(options), std::move(callbacks)));
  // On failure the unique_ptr destroys the half-built client; the destructor copes with a null
  // mosq_ and a thread that never started.
  if (auto s = client->init(); !s) return std::move(s).error();
  return client;
}

void MqttClient::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

MqttClient::MqttClient(MqttClientOptions options, MqttCallbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {}

MqttClient::~MqttClient() {
  // The network thread uses mosq_ until it ends, so it must be joined before the handle is
  // destroyed.
  disconnect();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

Status MqttClient::init() {
  // The this pointer comes back as self in each static callback, so the object must stay at its
  // address for as long as mosq_ exists.
  mosq_ = mosquitto_new(options_.clientId.c_str(), /*clean_start=*/true, this);
  if (mosq_ == nullptr) return errorf("failed to create MQTT client: {}", std::strerror(errno));
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Publishes from other threads are queued and written by our network thread.
  mosquitto_threaded_set(mosq_, true);
  if (options_.tls) {
    // Turns off the library's own TLS defaults, so that the context given below keeps the settings
    // it was built with.
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (int rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, options_.tls.get()); rc != MOSQ_ERR_SUCCESS) {
      return errorf("failed to set the broker TLS context: {}", libraryError(rc));
    }
  }
  mosquitto_connect_v5_callback_set(mosq_, &MqttClient::onConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::onDisconnect);
  mosquitto_message_v5_callback_set(mosq_, &MqttClient::onMessage);
  mosquitto_subscribe_v5_callback_set(mosq_, &MqttClient::onSubscribe);
  mosquitto_log_callback_set(mosq_, &MqttClient::onLog);
  return success();
}

bool MqttClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

Status MqttClient::waitConnected(Clock::time_point deadline, std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  // The predicate decides the result: a connection that is up counts as success even if
  // cancellation arrives at the same moment. When both cancellation and deadline have passed,
  // cancellation is reported.
  if (changed_.wait_until(lock, cancel, deadline, [&] { return connected_; })) return success();
  if (cancel.stop_requested()) return Error("context canceled", Errc::cancelled);
  return Error("context deadline exceeded", Errc::timeout);
}

// Each pass handles one event and starts over, so stopping_ and the request flags are looked at
// again before every attempt and every loop call. The first pass connects at once because
// nextAttempt_ starts at the clock's epoch.
void MqttClient::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      if (std::exchange(reconnectRequested_, false)) {
        // dropForReconnect() calls connected(), which takes mutex_ itself; holding the lock here
        // would deadlock.
        lock.unlock();
        dropForReconnect();
        continue;
      }
      // The flag is consumed only while no socket is active, so a demand made during an attempt
      // still counts once that attempt fails. With 1 s spacing, an attempt begun at 0 s and the
      // next due at 10 s, a publish at 4 s moves the due time to 1 s, already past, and the
      // attempt starts immediately; a publish at 0.3 s waits until 1 s.
      if (!socketActive_ && std::exchange(connectionDemanded_, false)) {
        nextAttempt_ = std::min(nextAttempt_, attemptStarted_ + options_.demandedAttemptSpacing);
      }
      if (!socketActive_ && Clock::now() < nextAttempt_) {
        changed_.wait_until(lock, nextAttempt_,
                            [&] { return stopping_ || reconnectRequested_ || connectionDemanded_; });
        continue;
      }
    }
    if (!socketActive_) {
      attemptConnect();
      continue;
    }
    if (!connected()) {
      // With TLS, libmosquitto 2.0 does not notice a refused asynchronous
      // connect: the socket's pending error tells.
      if (auto failed = net::pendingSocketError(static_cast<net::NativeSocket>(mosquitto_socket(mosq_))); failed) {
        socketActive_ = false;
        scheduleAfterFailedAttempt(failed->code() == Errc::refused);
        if (callbacks_.onConnectError) callbacks_.onConnectError(failed->text());
        continue;
      }
    }
    // Measured from the start of the attempt until onConnect sets connected_, so the limit covers
    // the TCP connect, the TLS handshake and the wait for the CONNACK together.
    if (!connected() && Clock::now() - attemptStarted_ >= options_.connectTimeout) {
      // The stale socket is closed by the next attempt.
      socketActive_ = false;
      nextAttempt_ = Clock::now() + attemptDelay_;
      if (callbacks_.onConnectError) callbacks_.onConnectError("connection attempt timed out");
      continue;
    }
    if (int rc = mosquitto_loop(mosq_, kLoopWaitMillis, 1); rc != MOSQ_ERR_SUCCESS) connectionEnded(rc);
  }
  sendDisconnect();
}

void MqttClient::attemptConnect() {
  attemptStarted_ = Clock::now();
  // The delay is taken before the outcome is known; a failure then uses attemptDelay_ to place the
  // next attempt.
  attemptDelay_ = takeDelay();
  nextAttempt_ = attemptStarted_ + attemptDelay_;
  {
    std::lock_guard lock(mutex_);
    // Cleared for each attempt so that failureText() cannot blame this one for an error logged
    // during an earlier one.
    lastLibraryError_.clear();
    serverDisconnected_ = false;
    disconnectReason_.reset();
  }
  // The first call hands over host and port; the reconnect call reuses them.
  const int rc = attempted_ ? mosquitto_reconnect_async(mosq_)
                            : mosquitto_connect_bind_async(mosq_, options_.host.c_str(), options_.port,
                                                           kKeepAliveNone, nullptr);
  // Read errno right after the call, before anything below can change it.
  const bool refused = rc == MOSQ_ERR_ERRNO && errno == ECONNREFUSED;
  attempted_ = true;
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not fatal: the next attempt follows after the reconnection delay. On
    // loopback the TLS handshake may already fail inside the call.
    const std::string text = failureText(rc);
    scheduleAfterFailedAttempt(refused);
    if (callbacks_.onConnectError) callbacks_.onConnectError(text);
    return;
  }
  // Success here only means the connect is under way. run() drives it from now on, and connected_
  // stays false until the CONNACK.
  socketActive_ = true;
  if (const int fd = mosquitto_socket(mosq_); fd >= 0) {
    // Socket options belong to one socket, so they are set again on each attempt. With the
    // defaults an idle dead link is noticed after 10 + 3 * 5 = 25 s, and unacknowledged data after
    // 20 s.
    net::enableTcpKeepAlive(static_cast<net::NativeSocket>(fd), options_.keepAliveIdle, options_.keepAliveInterval,
                            options_.keepAliveProbes);
    net::setTcpUserTimeout(static_cast<net::NativeSocket>(fd), options_.userTimeout);
  }
}

// A refusal counts from the start of the attempt and is capped, other failures count the full
// delay from now. With attemptDelay_ at 8 s and the default cap, a refused attempt is followed 2 s
// after it began, a failed handshake 8 s after it failed.
void MqttClient::scheduleAfterFailedAttempt(bool refused) {
  if (refused) {
    nextAttempt_ = attemptStarted_ + std::min(attemptDelay_, options_.refusedReconnectDelay);
  } else {
    nextAttempt_ = Clock::now() + attemptDelay_;
  }
}

// Zero in backoff_ means "start over". With the defaults, successive calls return 1, 2, 4, 8, 10
// and 10 s.
std::chrono::milliseconds MqttClient::takeDelay() {
  if (backoff_.count() <= 0) backoff_ = options_.firstReconnectDelay;
  const auto delay = std::min(backoff_, options_.reconnectDelay);
  backoff_ = std::min(backoff_ * 2, options_.reconnectDelay);
  return delay;
}

// Leaves only a flag, because the socket and the schedule belong to the network thread. Several
// calls before it looks result in one reconnect.
void MqttClient::reconnectNow() {
  std::lock_guard lock(mutex_);
  reconnectRequested_ = true;
  changed_.notify_all();
}

void MqttClient::dropForReconnect() {
  backoff_ = std::chrono::milliseconds(0);
  if (!socketActive_ || !connected()) {
    // An attempt under way may be on the old path: the next one replaces
    // it (its stale socket is closed by that attempt).
    socketActive_ = false;
    nextAttempt_ = Clock::now();
    return;
  }
  // The next loop pass sees the socket fail and ends the connection as any
  // loss does, the next attempt following at once.
  immediate_ = true;
  if (const int fd = mosquitto_socket(mosq_); fd >= 0) net::shutdownSocket(static_cast<net::NativeSocket>(fd));
}

void MqttClient::connectionEnded(int rc) {
  const bool refused = rc == MOSQ_ERR_ERRNO && errno == ECONNREFUSED;
  bool wasConnected = false;
  bool fromServer = false;
  std::optional<std::string> reason;
  {
    std::lock_guard lock(mutex_);
    fromServer = std::exchange(serverDisconnected_, false);
    reason = std::exchange(disconnectReason_, std::nullopt);
    wasConnected = connected_;
    connected_ = false;
    // Fails waiting subscribe() calls now instead of at their deadline. The entries stay in the
    // map, as each waiter reads and erases its own.
    for (auto& [mid, pending] : subscribes_) {
      if (!pending.done) {
        pending.done = true;
        pending.result = Error("connection lost before the subscription was acknowledged");
      }
    }
    changed_.notify_all();
    if (stopping_) return;
  }
  socketActive_ = false;
  if (std::exchange(immediate_, false)) {
    nextAttempt_ = Clock::now();
  } else if (wasConnected) {
    // onConnect reset the back-off, so this wait is the shortest one, and the attempt that follows
    // takes the doubled delay for its own failure.
    nextAttempt_ = Clock::now() + takeDelay();
  } else {
    scheduleAfterFailedAttempt(refused);
  }
  // Runs without mutex_, since a callback may call publish() or connected(), which lock it. A
  // DISCONNECT from the broker is reported here instead of through onError.
  if (fromServer) {
    if (callbacks_.onServerDisconnect) callbacks_.onServerDisconnect(reason);
    return;
  }
  const std::string text = failureText(rc);
  if (wasConnected) {
    if (callbacks_.onError) callbacks_.onError(text);
  } else if (rc != MOSQ_ERR_CONN_REFUSED && callbacks_.onConnectError) {
    // A refused CONNACK has been reported by onConnect already.
    callbacks_.onConnectError(text);
  }
}

std::string MqttClient::failureText(int rc) {
  std::string text = libraryError(rc);  // before anything else may touch errno
  std::lock_guard lock(mutex_);
  if (!lastLibraryError_.empty()) text = lastLibraryError_;
  return text;
}

void MqttClient::sendDisconnect() {
  if (!connected()) return;
  if (mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr) != MOSQ_ERR_SUCCESS) return;
  // Let the network loop write the DISCONNECT; it closes the socket after.
  const auto until = Clock::now() + kDisconnectFlush;
  // run() has left its loop, so the library must be driven here. The loop ends at the first error,
  // such as the closed socket, or after about a second.
  while (Clock::now() < until && mosquitto_loop(mosq_, kLoopWaitMillis, 1) == MOSQ_ERR_SUCCESS) {
  }
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void MqttClient::disconnect() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // A thread cannot join itself: called from a callback, this only requests the stop, and a later
  // call from another thread does the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Status MqttClient::publish(const std::string& topic, std::string_view payload, const PublishProperties& properties) {
  {
    std::lock_guard lock(mutex_);
    // The lock is released before the library call, so the connection may still drop in between;
    // the library's MOSQ_ERR_NO_CONN is therefore mapped to Errc::closed as well.
    if (!connected_) {
      connectionDemanded_ = true;
      changed_.notify_all();
      return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN), Errc::closed);
    }
  }
  mosquitto_property* raw = nullptr;
  if (!properties.identifier.empty()) {
    mosquitto_property_add_string_pair(&raw, MQTT_PROP_USER_PROPERTY, "Identifier", properties.identifier.c_str());
  }
  if (!properties.responseTopic.empty()) {
    mosquitto_property_add_string(&raw, MQTT_PROP_RESPONSE_TOPIC, properties.responseTopic.c_str());
  }
  if (properties.correlationData) {
    mosquitto_property_add_binary(&raw, MQTT_PROP_CORRELATION_DATA, properties.correlationData->data(),
                                  static_cast<uint16_t>(properties.correlationData->size()));
  }
  PropertiesPtr props(raw);
  // QoS 0 has no acknowledgement: success means the library accepted the message, not that the
  // broker received it.
  const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                      /*qos=*/0, /*retain=*/false, props.get());
  if (rc != MOSQ_ERR_SUCCESS) return Error(libraryError(rc), rc == MOSQ_ERR_NO_CONN ? Errc::closed : Errc::failed);
  return success();
}

Status MqttClient::subscribe(const std::vector<std::string>& topics, int qos, Clock::time_point deadline,
                             std::stop_token cancel) {
  if (!connected()) return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN), Errc::closed);
  std::vector<char*> names;
  std::vector<std::string> copies(topics);
  // The library wants mutable char pointers. They point into copies, which must stay unchanged
  // until the call returns.
  for (auto& t : copies) names.push_back(t.data());
  int mid = 0;
  // No Local: the broker does not send our own publishes back to us. Beside
  // the traffic, an echo of our request on the domain topic held the reply to
  // it back by a delayed ACK (about 40 ms per request) behind the broker's
  // Nagle-delayed write.
  const int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()), names.data(), qos,
                                              MQTT_SUB_OPT_NO_LOCAL, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Error(libraryError(rc));

  // The SUBACK may have arrived already: onSubscribe then made the entry.
  std::unique_lock lock(mutex_);
  // operator[] creates the entry if the SUBACK has not come yet, which gives onSubscribe or
  // connectionEnded() something to complete.
  const bool done = changed_.wait_until(lock, cancel, deadline, [&] { return subscribes_[mid].done; });
  Status result = done ? subscribes_[mid].result
                       : Status(Error(cancel.stop_requested() ? "context canceled" : "context deadline exceeded",
                                      cancel.stop_requested() ? Errc::cancelled : Errc::timeout));
  subscribes_.erase(mid);
  return result;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    if (client->callbacks_.onConnectError) client->callbacks_.onConnectError(mosquitto_reason_string(rc));
    return;
  }
  {
    std::lock_guard lock(client->mutex_);
    client->connected_ = true;
    client->changed_.notify_all();
  }
  // The next loss is retried soon again.
  client->backoff_ = std::chrono::milliseconds(0);
  if (client->callbacks_.onConnected) client->callbacks_.onConnected();
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props) {
  // A DISCONNECT packet from the broker (a session taken over, the server
  // shutting down) comes with its reason code, 0x80 or above; a lost
  // connection or our own disconnect comes with a library code below it.
  // libmosquitto 2.0 drops the packet's properties, so its reason string is
  // known only to libraries that keep them.
  if (rc < 0x80 && props == nullptr) return;
  auto* client = static_cast<MqttClient*>(self);
  std::optional<std::string> reason;
  if (props != nullptr) {
    char* text = nullptr;
    mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &text, false);
    if (text != nullptr) reason = text;
    std::free(text);
  }
  std::lock_guard lock(client->mutex_);
  client->disconnectReason_ = std::move(reason);
  client->serverDisconnected_ = true;
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* props) {
  auto* client = static_cast<MqttClient*>(self);
  const size_t limit = client->options_.maxPayloadBytes;
  // The limit itself still passes: with 1000, a payload of 1000 bytes is delivered and one of 1001
  // is dropped.
  if (limit != 0 && message->payloadlen > 0 && static_cast<size_t>(message->payloadlen) > limit) {
    if (client->callbacks_.onOversized) client->callbacks_.onOversized(static_cast<size_t>(message->payloadlen));
    return;
  }
  if (client->callbacks_.onMessage) client->callbacks_.onMessage(copyMessage(message, props));
}

void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mqtt5__property*) {
  auto* client = static_cast<MqttClient*>(self);
  std::lock_guard lock(client->mutex_);
  PendingSubscribe& pending = client->subscribes_[mid];
  pending.done = true;
  // One refused topic fails the whole subscribe() call, and the first refusal supplies the text:
  // for codes 1, 0x87, 0x80 that is 0x87.
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0x80) {
      pending.result = errorf("subscription refused by the broker: {}", mosquitto_reason_string(granted[i]));
      break;
    }
  }
  client->changed_.notify_all();
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text) {
  if (text == nullptr) return;
  auto* client = static_cast<MqttClient*>(self);
  // The library logs from inside its own calls, so make no call on mosq_ while holding mutex_: it
  // is not recursive.
  std::lock_guard lock(client->mutex_);
  if (level == MOSQ_LOG_ERR) client->lastLibraryError_ = text;
}

}  // namespace tolvar::broker
