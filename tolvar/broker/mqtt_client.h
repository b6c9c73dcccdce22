#pragma once

// An MQTT v5 client session on libmosquitto for the anchor's control plane:
// TLS with a client certificate, clean start, no keep-alive pings (the TCP
// connection probes itself, and gives up on data nobody acknowledges, so a
// dead path is noticed within half a minute), automatic reconnection (the
// first attempt soon after a loss, then doubling up to a bound), and every
// connection attempt bounded by a time-out of our own (libmosquitto has
// none).
//
// Threads: one network thread per client runs libmosquitto and every
// callback below. Callbacks must not block: they copy what they need and
// hand work to other threads. publish() and subscribe() may be called from
// any thread; subscribe() waits for the broker's SUBACK, so never call it
// from a callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/broker/tls_context.h"

struct mosquitto;
struct mqtt5__property;
struct mosquitto_message;

namespace tolvar::broker {

using Clock = std::chrono::steady_clock;

// A received PUBLISH, copied out of libmosquitto's buffers (they are freed
// when the receive callback returns).
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool hasProperties = false;
  std::optional<std::string> identifier;  // the first user property named "Identifier"
  std::string responseTopic;
  std::optional<std::string> correlationData;
};

struct PublishProperties {
  std::string identifier;     // user property "Identifier"; empty: none
  std::string responseTopic;  // empty: none
  std::optional<std::string> correlationData;
};

struct MqttClientOptions {
  std::string host;
  uint16_t port = 8883;
  std::string clientId;
  SslCtxPtr tls;  // null only in tests of plain TCP brokers
  // The longest wait between attempts.
  std::chrono::milliseconds reconnectDelay{10000};
  std::chrono::milliseconds connectTimeout{10000};
  // TCP probes: a half-open idle connection is noticed after idle +
  // interval * probes.
  std::chrono::seconds keepAliveIdle{10};
  std::chrono::seconds keepAliveInterval{5};
  int keepAliveProbes = 3;
  // The wait after a connection is lost (or after reconnectNow() found
  // none); it doubles with each failed attempt up to reconnectDelay.
  std::chrono::milliseconds firstReconnectDelay{1000};
  // A publish refused while the connection is down means traffic waits for
  // it: the next attempt then comes this soon after the last one began,
  // however far the back-off had pushed it (a broker back from an outage
  // is found by the next request, not the next scheduled attempt).
  std::chrono::milliseconds demandedAttemptSpacing{1000};
  // An attempt the broker's host refused (nobody listens: the broker is
  // down or restarting) cost the broker nothing, so attempts go on at most
  // this far apart whatever the back-off says: a broker back from an outage
  // is found this soon also by an anchor that has nothing to send.
  std::chrono::milliseconds refusedReconnectDelay{2000};
  // Data unacknowledged this long ends the connection (TCP_USER_TIMEOUT):
  // a path that died under queued data is otherwise retried for minutes.
  std::chrono::milliseconds userTimeout{20000};
  // A received PUBLISH whose payload is larger is dropped before it is
  // copied (0: no limit).
  size_t maxPayloadBytes = 0;
};

struct MqttCallbacks {
  std::function<void()> onConnected;
  std::function<void(const std::string& error)> onConnectError;
  std::function<void(MqttMessage&& message)> onMessage;
  std::function<void(const std::string& error)> onError;  // the connection failed after it was up
  // The broker sent DISCONNECT; the reason string when the packet had properties.
  std::function<void(const std::optional<std::string>& reason)> onServerDisconnect;
  // A PUBLISH above maxPayloadBytes was dropped.
  std::function<void(size_t payloadBytes)> onOversized;
};

class MqttClient {
 public:
  // Starts the network thread, which connects at once and keeps
  // reconnecting. A failing first attempt is reported through
  // onConnectError, not here.
  static Result<std::unique_ptr<MqttClient>> create(MqttClientOptions options, MqttCallbacks callbacks);
  // The same without the network thread: start() begins connecting, once
  // whatever the callbacks reach is in place.
  static Result<std::unique_ptr<MqttClient>> prepare(MqttClientOptions options, MqttCallbacks callbacks);
  void start();

  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool connected() const;
  // Waits until the connection is up (Errc::timeout, Errc::cancelled).
  Status waitConnected(Clock::time_point deadline, std::stop_token cancel);

  // QoS 0, not retained. Fails at once while the connection is down, and
  // brings the next attempt forward (demandedAttemptSpacing).
  Status publish(const std::string& topic, std::string_view payload, const PublishProperties& properties);
  // One SUBSCRIBE packet for all topics; waits for the SUBACK.
  Status subscribe(const std::vector<std::string>& topics, int qos, Clock::time_point deadline,
                   std::stop_token cancel);
  // The machine's addresses or routes changed: the connection may be bound
  // to an address that is gone. Drops it and connects again at once.
  void reconnectNow();
  // Sends DISCONNECT if connected, stops reconnecting and ends the network
  // thread. Idempotent; the destructor calls it.
  void disconnect();

 private:
  struct PendingSubscribe {
    bool done = false;
    Status result;
  };

  MqttClient(MqttClientOptions options, MqttCallbacks callbacks);
  Status init();
  void run();
  void attemptConnect();
  // The next attempt after one that failed before it connected.
  void scheduleAfterFailedAttempt(bool refused);
  void connectionEnded(int rc);
  // The wait before the next attempt, doubling each time it is taken.
  std::chrono::milliseconds takeDelay();
  void dropForReconnect();
  // The library's own error line for a failure, when it logged one ("...certificate
  // verify failed"), else the text of its code.
  std::string failureText(int rc);
  void sendDisconnect();

  static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
  static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property* props);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mqtt5__property*);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  MqttClientOptions options_;
  MqttCallbacks callbacks_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool connected_ = false;
  bool stopping_ = false;
  std::map<int, PendingSubscribe> subscribes_;
  std::string lastLibraryError_;
  bool serverDisconnected_ = false;
  std::optional<std::string> disconnectReason_;

  // Network-thread state.
  bool socketActive_ = false;  // an attempt or a connection holds the socket
  bool reconnectRequested_ = false;  // guarded by mutex_
  bool connectionDemanded_ = false;  // guarded by mutex_
  bool immediate_ = false;
  std::chrono::milliseconds backoff_{0};
  std::chrono::milliseconds attemptDelay_{0};
  bool attempted_ = false;
  Clock::time_point attemptStarted_{};
  Clock::time_point nextAttempt_{};
};

}  // namespace tolvar::broker
