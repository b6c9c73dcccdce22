// Anchors of one domain talking through a real mosquitto with mutual TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "tests/support/captured_log.h"
#include "tests/support/mosquitto_broker.h"
#include "tolvar/broker/control_plane.h"

namespace tolvar::broker {
namespace {

using namespace std::chrono_literals;

// One anchor's control plane plus what its dispatcher saw.
struct Node {
  // Dispatched handlers run here; they end before the node's records go.
  runtime::TaskPool handlers{2};
  std::unique_ptr<ControlPlane> plane;
  std::mutex mutex;
  std::condition_variable_any seen;
  std::vector<Envelope> dispatched;

  size_t count() {
    std::lock_guard lock(mutex);
    return dispatched.size();
  }
  ~Node() {
    plane.reset();
    handlers.stop();
  }

  bool waitCount(size_t n) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, 10s, [&] { return dispatched.size() >= n; });
  }
};

class ControlPlaneTest : public ::testing::Test {
 protected:
  // Requests wait seconds for their answer (a loaded machine under
  // sanitizers takes its time); a test of the time-out itself passes its own.
  std::unique_ptr<Node> node(const std::string& signature, const std::string& domain = "domain-1",
                             uint8_t keyByte = 1, std::function<void(Node&, const MqttMessage&, const Envelope&)> answer = {},
                             std::chrono::milliseconds timeout = 10s) {
    auto n = std::make_unique<Node>();
    auto identity = pki_.issueClient(signature);
    auto tls = buildClientTlsContext({pki_.caPem(), identity.certPem, identity.keyPem, "127.0.0.1"});
    EXPECT_TRUE(tls);
    ControlPlaneSettings settings;
    settings.anchorName = "node-" + signature;
    settings.signature = signature;
    settings.domainTopic = domain;
    settings.domainKey.assign(32, keyByte);
    settings.timeout = timeout;
    settings.mqtt.host = "127.0.0.1";
    settings.mqtt.port = broker_.port();
    settings.mqtt.tls = std::move(*tls);
    settings.mqtt.reconnectDelay = 50ms;
    auto plane = ControlPlane::create(std::move(settings), n->handlers, ctx_.token());
    EXPECT_TRUE(plane);
    n->plane = std::move(*plane);
    EXPECT_TRUE(n->plane->waitConnected(Clock::now() + 10s));
    Node* raw = n.get();
    EXPECT_TRUE(n->plane->startHandling([raw, answer](const MqttMessage& publish, const Envelope& envelope) {
      if (answer) answer(*raw, publish, envelope);
      std::lock_guard lock(raw->mutex);
      raw->dispatched.push_back(envelope);
      raw->seen.notify_all();
    }));
    // Both topics are subscribed once the log says so.
    EXPECT_TRUE(log_.waitFor("Anchor node-" + signature + " subscribed to control plane"));
    return n;
  }

  static auto replyWith(std::string text) {
    return [text](Node& self, const MqttMessage& publish, const Envelope& envelope) {
      if (envelope.header.type() != ARP_REQUEST) return;
      ArpResponse response;
      response.set_signature(text);
      EXPECT_TRUE(self.plane->ReplyMsg(publish, ARP_RESPONSE, response.SerializeAsString()));
    };
  }

  tolvar::testing::CapturedLog log_;
  testing::TestPki pki_;
  testing::MosquittoBroker broker_{pki_};
  runtime::CancelSource ctx_;
};

TEST_F(ControlPlaneTest, ADomainRequestGetsTheFirstOfSeveralRepliesAndSkipsItsOwnEcho) {
  auto requester = node("a");
  auto b = node("b", "domain-1", 1, replyWith("b"));
  auto c = node("c", "domain-1", 1, replyWith("c"));

  ArpRequest request;
  request.set_signature("wanted");
  auto reply = requester->plane->TransmitMsg("domain-1", ARP_REQUEST, request.SerializeAsString());
  ASSERT_TRUE(reply) << reply.error().text();
  auto opened = requester->plane->ParseMsg(*reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.type(), ARP_RESPONSE);
  ArpResponse response;
  ASSERT_TRUE(response.ParseFromString(opened->body));
  EXPECT_TRUE(response.signature() == "b" || response.signature() == "c");

  // Both peers saw the request once; the requester never saw its own.
  EXPECT_TRUE(b->waitCount(1));
  EXPECT_TRUE(c->waitCount(1));
  EXPECT_EQ(b->count(), 1u);
  EXPECT_EQ(c->count(), 1u);
  // The requester's dispatcher saw the replies that came after the first one
  // (they are dispatched, and ignored by type), never the request.
  std::lock_guard lock(requester->mutex);
  for (const auto& e : requester->dispatched) EXPECT_NE(e.header.type(), ARP_REQUEST);
}

TEST_F(ControlPlaneTest, OneWayMessagesAndRequestsWithoutAnswerEndInTime) {
  auto a = node("a", "domain-1", 1, {}, 300ms);
  auto b = node("b");
  StreamUpdate update;
  update.set_stream_id("s1");
  ASSERT_TRUE(a->plane->SendMsg("b", STREAM_UPDATE, update.SerializeAsString()));
  ASSERT_TRUE(b->waitCount(1));
  {
    std::lock_guard lock(b->mutex);
    EXPECT_EQ(b->dispatched[0].header.type(), STREAM_UPDATE);
    EXPECT_EQ(b->dispatched[0].body, update.SerializeAsString());
  }
  // Nobody answers a STREAM_UPDATE: the request ends at the time-out.
  auto unanswered = a->plane->TransmitMsg("b", STREAM_UPDATE, update.SerializeAsString());
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text(), "context ended");

  MqttMessage bare;
  EXPECT_EQ(a->plane->ReplyMsg(bare, CMD_ACK, "").error().text(), "msg has no properties");
  bare.hasProperties = true;
  EXPECT_EQ(a->plane->ReplyMsg(bare, CMD_ACK, "").error().text(), "msg has no correlation data or response topic");
}

TEST_F(ControlPlaneTest, AMessageUnderAnotherDomainKeyIsRejectedWithBothLines) {
  auto a = node("a", "shared-topic", 1);
  auto stranger = node("s", "shared-topic", 2);
  ASSERT_TRUE(stranger->plane->SendMsg("a", ARP_UPDATE, ""));
  ASSERT_TRUE(log_.waitFor("Anchor node-a failed to decrypt message: failed to decrypt: "));
  EXPECT_TRUE(log_.contains(
      "Anchor node-a failed to decrypt message with domain key, the domain may be compromised: failed to decrypt: "));
  EXPECT_EQ(a->count(), 0u);
}

TEST_F(ControlPlaneTest, AfterAnOutageBothTopicsAreSubscribedAgain) {
  auto a = node("a");
  auto b = node("b", "domain-1", 1, replyWith("b"));
  broker_.stop();
  ASSERT_TRUE(log_.waitFor("Anchor node-a encountered an error to kelm: "));
  auto down = a->plane->TransmitMsg("domain-1", ARP_REQUEST, "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "The client is not currently connected.");

  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(a->plane->waitConnected(Clock::now() + 10s));
  // Resubscription happens on its own, and each node says when; then one
  // request goes through.
  ASSERT_TRUE(log_.waitForCount("Anchor node-a subscribed to control plane", 2, 30s));
  ASSERT_TRUE(log_.waitForCount("Anchor node-b subscribed to control plane", 2, 30s));
  auto reply = a->plane->TransmitMsg("domain-1", ARP_REQUEST, "");
  EXPECT_TRUE(reply) << reply.error().text();
}

TEST_F(ControlPlaneTest, NoHandlerStartsOnceHandlingHasStopped) {
  std::mutex mutex;
  std::condition_variable_any changed;
  int started = 0;
  bool gateOpen = false;
  std::atomic<bool> stopped{false};
  std::atomic<int> lateStarts{0};
  // The first two messages occupy both handler threads until the gate opens;
  // the others wait in the handler pool's queue.
  auto b = node("b", "domain-1", 1, [&](Node&, const MqttMessage&, const Envelope&) {
    if (stopped) ++lateStarts;
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return gateOpen; });
  });
  auto a = node("a");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->plane->SendMsg("b", STREAM_UPDATE, "x"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started == 2; }));
  }
  const auto until = Clock::now() + 10s;
  while (b->handlers.queued() < 2 && Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(b->handlers.queued(), 2u);

  b->plane->stopHandling();
  stopped = true;
  {
    std::lock_guard lock(mutex);
    gateOpen = true;
  }
  changed.notify_all();
  b->handlers.stop();  // runs what is queued
  EXPECT_EQ(lateStarts.load(), 0);
  EXPECT_EQ(b->count(), 2u);
}

}  // namespace
}  // namespace tolvar::broker
