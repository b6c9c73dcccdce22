// Next-hop discovery between real anchors through a real mosquitto: the
// destination answers for itself, a relay offers itself only over a channel
// open at that moment and never back through the requester, ARP updates
// withdraw a route only through its own next hop, and a stale timer never
// removes the route that replaced its own.
#include <gtest/gtest.h>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::staysFor;

// A destination that is no anchor: a fake control plane answers ARP for it
// with whatever next hop the test names, until told to be quiet.
class FakeDestination {
 public:
  FakeDestination(testing::MeshStack& stack, const std::string& domainTopic) : handlers_(2) {
    plane_ = stack.controlPlane(signature, domainTopic, handlers_, ctx_.token());
    if (!plane_) return;
    (void)plane_->startHandling([this](const broker::MqttMessage& publish, const broker::Envelope& envelope) {
      ArpRequest request;
      if (envelope.header.type() != ARP_REQUEST || !wire::decodeBody(envelope.body, request)) return;
      std::lock_guard lock(mutex_);
      if (request.signature() != signature || answerWith_.empty()) return;
      ArpResponse response;
      response.set_signature(answerWith_);
      (void)plane_->ReplyMsg(publish, ARP_RESPONSE, response.SerializeAsString());
    });
  }
  ~FakeDestination() {
    if (plane_) {
      plane_->stopHandling();
      plane_->disconnect();
    }
    handlers_.stop();
  }
  bool ready() const { return plane_ != nullptr; }
  void answerWith(const std::string& nextHop) {
    std::lock_guard lock(mutex_);
    answerWith_ = nextHop;
  }

  const std::string signature = "f0f0f0f0-0000-4000-8000-00000000000d";

 private:
  runtime::TaskPool handlers_;
  runtime::CancelSource ctx_;
  std::unique_ptr<broker::ControlPlane> plane_;
  std::mutex mutex_;
  std::string answerWith_;
};

double routeGauge(const Anchor& anchor) { return anchor.metrics()->routeTableSize.value(); }

class RouteTest : public ::testing::Test {
 protected:
  tolvar::testing::CapturedLog log_;
  testing::MeshStack stack_;
};

TEST_F(RouteTest, TheDestinationAnswersForItselfAndALaterCallerFindsTheRoute) {
  auto a = stack_.start("anchor-a", testing::anchorOptions());
  auto b = stack_.start("anchor-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  auto route = a->ARP(b->signature());
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ((*route)->dst(), b->signature());
  EXPECT_EQ((*route)->nextHop(), b->signature());
  auto again = a->ARP(b->signature());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), route->get());
  EXPECT_EQ(routeGauge(*a), 1);

  // Nobody answers for a signature that no anchor has.
  auto nobody = a->ARP("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "context ended");
  EXPECT_EQ(a->routes().size(), 1u);
  a->Stop();
  b->Stop();
  EXPECT_EQ(routeGauge(*a), 0);
}

TEST_F(RouteTest, ARelayOffersItselfOnlyOverAnOpenChannelAndNeverBackToTheRequester) {
  auto requester = stack_.start("anchor-a", testing::anchorOptions());
  auto relay = stack_.start("anchor-r", testing::anchorOptions());
  auto hop = stack_.start("anchor-h", testing::anchorOptions());
  ASSERT_TRUE(requester && relay && hop);
  FakeDestination destination(stack_, relay->domainSignature());
  ASSERT_TRUE(destination.ready());

  // The relay learns that the destination is reached through `hop`.
  destination.answerWith(hop->signature());
  auto relayRoute = relay->ARP(destination.signature);
  ASSERT_TRUE(relayRoute) << relayRoute.error().text();
  EXPECT_EQ((*relayRoute)->nextHop(), hop->signature());
  destination.answerWith("");

  // Without a tether to that next hop, no offer.
  auto refused = requester->ARP(destination.signature);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "context ended");

  // With an open channel to it, the relay offers itself...
  auto tether = relay->RTC(hop->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  ASSERT_TRUE(eventually([&] { return relay->dataChans().contains(hop->signature()); }));
  auto offered = requester->ARP(destination.signature);
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_EQ((*offered)->nextHop(), relay->signature());

  // ...but never to the next hop itself, which would send frames in a loop.
  auto loop = hop->ARP(destination.signature);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "context ended");

  // Its tether gone, the relay's route through it goes at once.
  (*tether)->triggerTimeout();
  EXPECT_TRUE(relay->routes().empty());
  for (auto* anchor : {requester.get(), relay.get(), hop.get()}) anchor->Stop();
}

TEST_F(RouteTest, AnArpUpdateWithdrawsARouteOnlyThroughItsOwnNextHop) {
  auto a = stack_.start("anchor-a", testing::anchorOptions());
  auto b = stack_.start("anchor-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  auto route = a->ARP(b->signature());
  ASSERT_TRUE(route) << route.error().text();

  ASSERT_TRUE(b->ArpUpdate(a->signature(), b->signature(), "someone-else"));
  EXPECT_TRUE(staysFor([&] { return a->routes().contains(b->signature()); }, 300ms));

  ASSERT_TRUE(b->ArpUpdate(a->signature(), b->signature(), b->signature()));
  EXPECT_TRUE(eventually([&] { return a->routes().empty(); }));
  EXPECT_TRUE((*route)->expired());
  EXPECT_EQ(routeGauge(*a), 0);
  a->Stop();
  b->Stop();
}

// A route removed early (its next hop's tether went) keeps its timer; when
// that fires it must leave the newer route to the same destination alone.
TEST_F(RouteTest, AStaleRouteTimerLeavesTheNewerRouteAlone) {
  auto options = testing::anchorOptions();
  options.cacheTime = 2s;
  auto a = stack_.start("anchor-a", options);
  auto b = stack_.start("anchor-b", options);
  ASSERT_TRUE(a && b);
  const auto firstMade = std::chrono::steady_clock::now();
  auto first = a->ARP(b->signature());
  ASSERT_TRUE(first) << first.error().text();
  auto tether = a->RTC(b->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  (*tether)->triggerTimeout();
  EXPECT_TRUE(a->routes().empty());
  EXPECT_FALSE((*first)->expired());

  // The second route expires a second after the first one's timer.
  std::this_thread::sleep_until(firstMade + 1s);
  auto second = a->ARP(b->signature());
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_NE(second->get(), first->get());
  // Its expiry has run once its gauge share is gone.
  ASSERT_TRUE(eventually([&] { return (*first)->expired() && routeGauge(*a) == 1; }));
  EXPECT_EQ(a->routes().find(b->signature()).value_or(nullptr).get(), second->get());
  a->Stop();
  b->Stop();
}

// Routes removed with their tether and then let go by everyone who held
// them still leave the gauge, as their expiry would.
TEST_F(RouteTest, RoutesGoneWithTheirTetherLeaveTheGaugeOnceLetGo) {
  auto a = stack_.start("anchor-a", testing::anchorOptions());
  auto b = stack_.start("anchor-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  {
    auto route = a->ARP(b->signature());
    ASSERT_TRUE(route) << route.error().text();
    ASSERT_TRUE(a->addRoute("relayed-through-b", b->signature()));
    // A newer route to the same destination replaces the first one.
    ASSERT_TRUE(a->addRoute("relayed-through-b", b->signature()));
    auto tether = a->RTC(b->signature());
    ASSERT_TRUE(tether) << tether.error().text();
    EXPECT_EQ(routeGauge(*a), 2);
    (*tether)->triggerTimeout();
    EXPECT_TRUE(a->routes().empty());
  }
  EXPECT_TRUE(eventually([&] { return routeGauge(*a) == 0; }));
  a->Stop();
  b->Stop();
  EXPECT_EQ(routeGauge(*a), 0);
}

}  // namespace
}  // namespace tolvar::anchor
