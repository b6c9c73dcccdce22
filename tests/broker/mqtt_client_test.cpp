// The MQTT session against a real mosquitto with mutual TLS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tolvar/broker/mqtt_client.h"
#include "tolvar/net/tcp.h"

namespace tolvar::broker {
namespace {

using namespace std::chrono_literals;

// Records what the client reports, for the test thread to wait on.
class Events {
 public:
  MqttCallbacks callbacks() {
    return MqttCallbacks{
        .onConnected = [this] { add([&] { ++connected; }); },
        .onConnectError = [this](const std::string& e) { add([&] { connectErrors.push_back(e); }); },
        .onMessage = [this](MqttMessage&& m) { add([&] { messages.push_back(std::move(m)); }); },
        .onError = [this](const std::string& e) { add([&] { errors.push_back(e); }); },
        .onServerDisconnect = [this](const std::optional<std::string>& r) { add([&] { serverDisconnects.push_back(r); }); },
        .onOversized = [this](size_t bytes) { add([&] { oversized.push_back(bytes); }); },
    };
  }
  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, predicate);
  }
  template <typename Read>
  auto read(Read read) {
    std::lock_guard lock(mutex_);
    return read();
  }

  int connected = 0;
  std::vector<std::string> connectErrors, errors;
  std::vector<MqttMessage> messages;
  std::vector<std::optional<std::string>> serverDisconnects;
  std::vector<size_t> oversized;

 private:
  template <typename Change>
  void add(Change change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

class MqttClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<MqttClient> client(const std::string& id, Events& events, const testing::PemPair& identity,
                                     const std::string& host = "127.0.0.1", const std::string& caPem = "",
                                     size_t maxPayloadBytes = 0, std::chrono::milliseconds reconnectDelay = 50ms) {
    auto tls = buildClientTlsContext(
        {caPem.empty() ? pki_.caPem() : caPem, identity.certPem, identity.keyPem, host});
    EXPECT_TRUE(tls);
    auto c = MqttClient::create(
        MqttClientOptions{.host = "127.0.0.1",
                          .port = broker_.port(),
                          .clientId = id,
                          .tls = std::move(*tls),
                          .reconnectDelay = reconnectDelay,
                          .connectTimeout = 2s,
                          .maxPayloadBytes = maxPayloadBytes},
        events.callbacks());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // A client of identity_ whose waits between attempts the test sets.
  std::unique_ptr<MqttClient> clientWaiting(const std::string& id, Events& events,
                                            const std::function<void(MqttClientOptions&)>& setWaits) {
    auto tls = buildClientTlsContext({pki_.caPem(), identity_.certPem, identity_.keyPem, "127.0.0.1"});
    EXPECT_TRUE(tls);
    MqttClientOptions options{.host = "127.0.0.1",
                              .port = broker_.port(),
                              .clientId = id,
                              .tls = std::move(*tls),
                              .connectTimeout = 2s};
    setWaits(options);
    auto c = MqttClient::create(std::move(options), events.callbacks());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  testing::TestPki pki_;
  testing::MosquittoBroker broker_{pki_};
  testing::PemPair identity_ = pki_.issueClient("anchor");
};

TEST_F(MqttClientTest, PublishesAndReceivesWithPropertiesIntact) {
  Events events;
  auto c = client("a1", events, identity_);
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(c->subscribe({"domain-1", "a1"}, 1, Clock::now() + 5s, {}));

  // Another client publishes: our own publishes never come back to us.
  Events otherEvents;
  auto other = client("a2", otherEvents, pki_.issueClient("anchor-2"));
  ASSERT_TRUE(other->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(c->publish("domain-1", "our own", {}));
  const std::string binary("\x00\x01\xff payload", 11);
  ASSERT_TRUE(other->publish("a1", binary, {.identifier = "sig-1", .responseTopic = "a1", .correlationData = "1700000000000000001"}));
  ASSERT_TRUE(other->publish("domain-1", "plain", {}));
  ASSERT_TRUE(events.waitFor([&] { return events.messages.size() == 2; }));
  events.read([&] {
    const MqttMessage& request = events.messages[0];
    EXPECT_EQ(request.topic, "a1");
    EXPECT_EQ(request.payload, binary);
    EXPECT_TRUE(request.hasProperties);
    EXPECT_EQ(request.identifier, "sig-1");
    EXPECT_EQ(request.responseTopic, "a1");
    EXPECT_EQ(request.correlationData, "1700000000000000001");
    const MqttMessage& oneWay = events.messages[1];
    EXPECT_EQ(oneWay.topic, "domain-1");
    EXPECT_EQ(oneWay.payload, "plain");
    EXPECT_FALSE(oneWay.identifier);
    EXPECT_FALSE(oneWay.correlationData);
    EXPECT_EQ(events.connected, 1);
  });
}

// The machine's network changed: the connection is made again at once,
// whatever the waits between attempts otherwise are, and works.
TEST_F(MqttClientTest, AReconnectAskedForComesAtOnceAndTheNewConnectionWorks) {
  Events events;
  auto c = clientWaiting("roamer", events, [](MqttClientOptions& o) {
    o.reconnectDelay = 1h;
    o.firstReconnectDelay = 1h;
  });
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  c->reconnectNow();
  ASSERT_TRUE(events.waitFor([&] { return events.connected == 2; }));
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(c->subscribe({"roamer"}, 1, Clock::now() + 5s, {}));
  ASSERT_TRUE(c->publish("roamer", "after the roam", {}));
  Events otherEvents;
  auto other = client("other", otherEvents, pki_.issueClient("other"));
  ASSERT_TRUE(other->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(other->publish("roamer", "to the new connection", {}));
  ASSERT_TRUE(events.waitFor([&] { return !events.messages.empty(); }));
  EXPECT_EQ(events.read([&] { return events.messages[0].payload; }), "to the new connection");
  c->disconnect();
}

TEST_F(MqttClientTest, RefusesABrokerThatDoesNotCarryTheConfiguredName) {
  Events events;
  auto c = client("a2", events, identity_, "broker.example");
  EXPECT_FALSE(c->waitConnected(Clock::now() + 500ms, {}));
  // Every attempt names the reason, also one whose handshake on loopback
  // already fails inside libmosquitto's connect call (about 4 in 10).
  ASSERT_TRUE(events.waitFor([&] { return events.connectErrors.size() >= 6; }));
  events.read([&] {
    for (const auto& error : events.connectErrors) {
      EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    }
    EXPECT_EQ(events.connected, 0);
  });
  EXPECT_FALSE(c->publish("t", "x", {}));
}

TEST_F(MqttClientTest, TheBrokerRefusesACertificateOfAnotherCa) {
  testing::TestPki other("Other CA");
  Events events;
  auto c = client("a3", events, other.issueClient("intruder"));
  EXPECT_FALSE(c->waitConnected(Clock::now() + 500ms, {}));
  ASSERT_TRUE(events.waitFor([&] { return !events.connectErrors.empty(); }));
  EXPECT_EQ(events.read([&] { return events.connected; }), 0);
}

TEST_F(MqttClientTest, FailsFastDuringAnOutageAndReconnectsAfterIt) {
  Events events;
  auto c = client("a4", events, identity_);
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));

  broker_.stop();
  ASSERT_TRUE(events.waitFor([&] { return !events.errors.empty(); }));
  auto refused = c->publish("t", "x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The client is not currently connected.");

  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(events.waitFor([&] { return events.connected == 2; }));
  EXPECT_TRUE(c->publish("t", "x", {}));
}

// Whatever the back-off says, a publish refused while the broker is away
// makes the next attempt come soon: the first request after an outage finds
// the broker back.
TEST_F(MqttClientTest, APublishRefusedDuringAnOutageBringsTheNextAttemptForward) {
  Events events;
  // Every wait is an hour, refused attempts' too: only the refused publish
  // can bring the next attempt forward.
  auto c = clientWaiting("waiter", events, [](MqttClientOptions& o) {
    o.reconnectDelay = 1h;
    o.firstReconnectDelay = 1h;
    o.demandedAttemptSpacing = 10ms;
    o.refusedReconnectDelay = 1h;
  });
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  broker_.stop();
  ASSERT_TRUE(events.waitFor([&] { return !events.errors.empty(); }));
  ASSERT_TRUE(broker_.start());
  EXPECT_FALSE(c->publish("t", "x", {}));
  ASSERT_TRUE(events.waitFor([&] { return events.connected == 2; }));
  EXPECT_TRUE(c->publish("t", "x", {}));
  c->disconnect();
}

// A broker whose host refuses connections is down or restarting: attempts
// cost it nothing, so they go on often whatever the back-off, and a client
// with nothing to send finds the broker soon after it is back.
TEST_F(MqttClientTest, AttemptsTheBrokersHostRefusesGoOnOftenUntilTheBrokerIsBack) {
  Events events;
  auto c = clientWaiting("listener", events, [](MqttClientOptions& o) {
    o.reconnectDelay = 1h;
    o.firstReconnectDelay = 10ms;
    o.refusedReconnectDelay = 20ms;
  });
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  broker_.stop();
  // Twelve attempts: by the back-off alone the twelfth would come after 40 s.
  ASSERT_TRUE(events.waitFor([&] { return events.connectErrors.size() >= 12; }));
  events.read([&] {
    for (const auto& error : events.connectErrors) EXPECT_EQ(error, "Connection refused");
  });
  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(events.waitFor([&] { return events.connected == 2; }));
  EXPECT_TRUE(c->publish("t", "x", {}));
  c->disconnect();
}

TEST_F(MqttClientTest, APayloadAboveTheLimitIsDroppedBeforeItIsCopied) {
  Events events;
  auto c = client("a5", events, identity_, "127.0.0.1", "", /*maxPayloadBytes=*/1024);
  ASSERT_TRUE(c->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(c->subscribe({"a5"}, 1, Clock::now() + 5s, {}));
  Events senderEvents;
  auto sender = client("a6", senderEvents, pki_.issueClient("anchor-6"));
  ASSERT_TRUE(sender->waitConnected(Clock::now() + 10s, {}));
  ASSERT_TRUE(sender->publish("a5", std::string(1025, 'x'), {}));
  ASSERT_TRUE(sender->publish("a5", std::string(1024, 'y'), {}));
  ASSERT_TRUE(events.waitFor([&] { return events.messages.size() == 1 && events.oversized.size() == 1; }));
  events.read([&] {
    EXPECT_EQ(events.messages[0].payload, std::string(1024, 'y'));
    EXPECT_EQ(events.oversized[0], 1025u);
  });
}

// A broker that accepts one connection and then sends DISCONNECT, as a
// broker does when another connection takes the session over. mosquitto 2.0
// closes such a connection before its DISCONNECT is written, so the packet is
// scripted here on plain TCP.
class DisconnectingBroker {
 public:
  explicit DisconnectingBroker(std::string disconnect) : disconnect_(std::move(disconnect)) {
    listener_ = std::move(*net::TcpListener::listen("127.0.0.1", 0));
    thread_ = std::thread([this] { serve(); });
  }
  ~DisconnectingBroker() {
    listener_.interrupt();
    thread_.join();
  }
  uint16_t port() const { return listener_.localPort(); }

 private:
  void serve() {
    auto conn = listener_.accept(net::Clock::now() + 10s);
    if (!conn) return;
    const auto deadline = net::Clock::now() + 10s;
    // CONNECT: fixed header, remaining length (variable-length integer), rest.
    uint8_t byte = 0;
    if (!conn->readExact({&byte, 1}, deadline)) return;
    size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (!conn->readExact({&byte, 1}, deadline)) return;
      length |= static_cast<size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    std::vector<uint8_t> rest(length);
    if (!conn->readExact(rest, deadline)) return;
    using namespace std::string_literals;
    (void)conn->writeAll("\x20\x03\x00\x00\x00"s);  // CONNACK: accepted, no properties
    (void)conn->writeAll(disconnect_);
    // Wait for the client to close its side.
    (void)conn->readExact({&byte, 1}, deadline);
  }

  std::string disconnect_;
  net::TcpListener listener_;
  std::thread thread_;
};

TEST(MqttClientDisconnect, TheBrokersDisconnectIsToldFromALostConnection) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string packet;
    std::optional<std::string> reason;
  } cases[] = {
      // Session taken over (0x8E), no properties.
      {"without properties", "\xe0\x01\x8e"s, std::nullopt},
      // The same with a reason string; libmosquitto 2.0 drops the
      // properties, a library that keeps them reports the string.
      {"with a reason string", "\xe0\x0f\x8e\x0d\x1f\x00\x0ataken over"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisconnectingBroker broker(c.packet);
    Events events;
    auto client = MqttClient::create(
        MqttClientOptions{.host = "127.0.0.1", .port = broker.port(), .clientId = "c1", .tls = nullptr, .reconnectDelay = 1h},
        events.callbacks());
    ASSERT_TRUE(client);
    ASSERT_TRUE(events.waitFor([&] { return !events.serverDisconnects.empty() || !events.errors.empty(); }));
    events.read([&] {
      ASSERT_EQ(events.serverDisconnects.size(), 1u) << (events.errors.empty() ? "" : events.errors[0]);
      EXPECT_EQ(events.serverDisconnects[0], c.reason);
      EXPECT_TRUE(events.errors.empty());
    });
    (*client)->disconnect();
  }
}

TEST(MqttClientAttempts, AnAttemptThatHangsEndsAtItsTimeOut) {
  // A port that accepts TCP connections but never speaks.
  auto silent = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  Events events;
  auto c = MqttClient::create(MqttClientOptions{.host = "127.0.0.1",
                                                .port = silent->localPort(),
                                                .clientId = "hang",
                                                .tls = nullptr,
                                                .reconnectDelay = 20ms,
                                                .connectTimeout = 50ms},
                              events.callbacks());
  ASSERT_TRUE(c);
  ASSERT_TRUE(events.waitFor([&] { return events.connectErrors.size() >= 2; }));
  EXPECT_EQ(events.read([&] { return events.connectErrors[0]; }), "connection attempt timed out");
  (*c)->disconnect();
}

}  // namespace
}  // namespace tolvar::broker
