// Tethers between real anchors: the handshake through a real mosquitto,
// data channels of the real WebRTC stack on loopback, crossing offers, the
// initiative rule, expiry, the setup deadline and the connection-state
// reactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include <csignal>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_process.h"
#include "tolvar/anchor/tether.h"

namespace tolvar::anchor {

// Enters our tether record the way an offer starts, before its connection
// and offer exist: the moment a peer's offer can meet ours mid-build.
struct TetherProbe {
  static Result<std::shared_ptr<Tether>> offeringRecord(Anchor& anchor, const std::string& peer) {
    return anchor.newTether(peer, TetherSide::Offering);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Frames an anchor received, by the peer that sent them.
class FrameInbox {
 public:
  void add(const std::string& peer, std::span<const std::byte> frame) {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(peer, std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
    changed_.notify_all();
  }
  bool waitFor(const std::string& peer, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(frames_.begin(), frames_.end(), std::make_pair(peer, text)) != frames_.end();
    });
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> frames_;
};

AnchorOptions tetherOptions(FrameInbox* inbox = nullptr) {
  AnchorOptions options = testing::anchorOptions();
  if (inbox != nullptr) {
    options.onDataFrame = [inbox](const std::string& peer, std::span<const std::byte> frame) { inbox->add(peer, frame); };
  }
  return options;
}

Status sendText(const std::shared_ptr<Tether>& tether, std::string_view text) {
  auto channel = tether->dc();
  if (!channel) return Error("no channel");
  return channel->send(std::as_bytes(std::span(text.data(), text.size())));
}

bool channelOpen(const Anchor& anchor, const std::string& peer) { return anchor.dataChans().contains(peer); }

std::shared_ptr<Tether> tetherOf(const Anchor& anchor, const std::string& peer) {
  auto tether = anchor.tethers().find(peer);
  return tether ? *tether : nullptr;
}

double gauge(const Anchor& anchor, metrics::Gauge metrics::AnchorMetrics::*which) {
  return (anchor.metrics()->*which).value();
}

// An offer made by a bare peer connection, as another anchor would send it.
std::string offerFrom(const std::string& signature, rtc::PeerConnection& connection) {
  EXPECT_TRUE(connection.createDataChannel("data"));
  auto description = connection.createOffer();
  EXPECT_TRUE(description);
  RTC_Offer offer;
  offer.set_signature(signature);
  offer.set_label("hand-made");
  offer.set_offer(description->toJson());
  return offer.SerializeAsString();
}

std::unique_ptr<rtc::PeerConnection> bareConnection() {
  rtc::Configuration configuration;
  configuration.localAddresses = {"127.0.0.1"};
  auto connection = rtc::PeerConnection::create(configuration);
  EXPECT_TRUE(connection);
  return std::move(*connection);
}

class TetherTest : public ::testing::Test {
 protected:
  tolvar::testing::CapturedLog log_;
  testing::MeshStack stack_;
};

TEST_F(TetherTest, AHandshakeOpensTheChannelOnBothSidesAndCarriesFramesBothWays) {
  FrameInbox atA, atB;
  auto a = stack_.start("anchor-a", tetherOptions(&atA));
  auto b = stack_.start("anchor-b", tetherOptions(&atB));
  ASSERT_TRUE(a && b);

  auto tether = a->RTC(b->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  ASSERT_TRUE(eventually([&] { return channelOpen(*a, b->signature()) && channelOpen(*b, a->signature()); }));
  // The same tether for every later caller, on both sides one each.
  auto again = a->RTC(b->signature());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), tether->get());
  auto atPeer = tetherOf(*b, a->signature());
  ASSERT_TRUE(atPeer);
  EXPECT_EQ((*tether)->localSDP()->type, rtc::SdpType::Offer);
  EXPECT_EQ(atPeer->localSDP()->type, rtc::SdpType::Answer);
  EXPECT_EQ(atPeer->remoteSDP()->sdp, (*tether)->localSDP()->sdp);
  for (const auto* anchor : {a.get(), b.get()}) {
    EXPECT_EQ(gauge(*anchor, &metrics::AnchorMetrics::numTethers), 1);
    EXPECT_EQ(gauge(*anchor, &metrics::AnchorMetrics::numDataLinks), 1);
  }
  EXPECT_TRUE(log_.contains("Anchor anchor-a is creating egress tether to " + b->signature()));
  EXPECT_TRUE(log_.contains("Anchor anchor-b is creating ingress tether to " + a->signature()));
  EXPECT_TRUE(log_.contains("Anchor anchor-a tether to " + b->signature() + ": data channel established"));

  ASSERT_TRUE(sendText(*tether, "from a"));
  ASSERT_TRUE(sendText(atPeer, "from b"));
  EXPECT_TRUE(atB.waitFor(a->signature(), "from a"));
  EXPECT_TRUE(atA.waitFor(b->signature(), "from b"));

  // A stop takes its tethers down at once; the peer notices the channel
  // closing and lets its side go too.
  a->Stop();
  EXPECT_TRUE(a->tethers().empty());
  EXPECT_TRUE(a->dataChans().empty());
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 0);
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numDataLinks), 0);
  EXPECT_TRUE(eventually([&] { return b->tethers().empty() && b->dataChans().empty(); }));
  EXPECT_EQ(gauge(*b, &metrics::AnchorMetrics::numTethers), 0);
  EXPECT_EQ(gauge(*b, &metrics::AnchorMetrics::numDataLinks), 0);
  EXPECT_TRUE(log_.contains("Anchor anchor-b tether to " + a->signature() + ": data channel closed"));
  b->Stop();
}

// Sends to a peer whose channel closed would fail until the expiry, minutes
// later: the tether goes as soon as its channel does, on both sides.
TEST_F(TetherTest, AChannelThatClosesWhileItsConnectionStaysUpTakesTheTetherDown) {
  auto a = stack_.start("anchor-a", tetherOptions());
  auto b = stack_.start("anchor-b", tetherOptions());
  ASSERT_TRUE(a && b);
  auto tether = a->RTC(b->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  ASSERT_TRUE(eventually([&] { return channelOpen(*a, b->signature()) && channelOpen(*b, a->signature()); }));
  auto atPeer = tetherOf(*b, a->signature());

  (*tether)->dc()->close();
  EXPECT_TRUE(eventually([&] { return a->tethers().empty() && b->tethers().empty(); }));
  EXPECT_TRUE(atPeer->disconnected());
  for (const auto* anchor : {a.get(), b.get()}) {
    EXPECT_TRUE(anchor->dataChans().empty());
    EXPECT_EQ(gauge(*anchor, &metrics::AnchorMetrics::numTethers), 0);
    EXPECT_EQ(gauge(*anchor, &metrics::AnchorMetrics::numDataLinks), 0);
  }
  EXPECT_TRUE(log_.contains("Anchor anchor-b tether to " + a->signature() + ": data channel closed"));
  a->Stop();
  b->Stop();
}

TEST_F(TetherTest, CrossingOffersLeaveOneTetherOfferedByTheLargerSignature) {
  auto x = stack_.start("anchor-x", tetherOptions());
  auto y = stack_.start("anchor-y", tetherOptions());
  ASSERT_TRUE(x && y);
  auto [larger, smaller] = x->signature() > y->signature() ? std::pair(x, y) : std::pair(y, x);

  auto fromLarger = std::async(std::launch::async, [&] { return larger->RTC(smaller->signature()); });
  auto fromSmaller = std::async(std::launch::async, [&] { return smaller->RTC(larger->signature()); });
  auto largerResult = fromLarger.get();
  auto smallerResult = fromSmaller.get();

  ASSERT_TRUE(eventually([&] {
    return channelOpen(*larger, smaller->signature()) && channelOpen(*smaller, larger->signature());
  }));
  auto survivorAtLarger = tetherOf(*larger, smaller->signature());
  auto survivorAtSmaller = tetherOf(*smaller, larger->signature());
  ASSERT_TRUE(survivorAtLarger && survivorAtSmaller);
  EXPECT_EQ(larger->tethers().size(), 1u);
  EXPECT_EQ(smaller->tethers().size(), 1u);
  EXPECT_EQ(gauge(*larger, &metrics::AnchorMetrics::numTethers), 1);
  EXPECT_EQ(gauge(*smaller, &metrics::AnchorMetrics::numTethers), 1);
  EXPECT_EQ(survivorAtSmaller->remoteSDP()->sdp, survivorAtLarger->localSDP()->sdp);

  if (!smallerResult && smallerResult.error().text() == "context ended") {
    // The offers crossed: the larger one's offer won, the smaller one's
    // attempt ran into its time-out and took nothing with it.
    ASSERT_TRUE(largerResult) << largerResult.error().text();
    EXPECT_EQ(largerResult->get(), survivorAtLarger.get());
    EXPECT_EQ(survivorAtLarger->localSDP()->type, rtc::SdpType::Offer);
    EXPECT_TRUE(log_.contains("Anchor anchor-" + std::string(smaller == x ? "x" : "y") +
                              " failed to offer RTC SDP to " + larger->signature() + ": context ended"));
  } else {
    // One offer arrived before the other side had started its own: that
    // side answered, and its own attempt found the tether or gave way.
    EXPECT_TRUE(largerResult || smallerResult);
  }
  larger->Stop();
  smaller->Stop();
}

// A peer offers only when it holds no tether to us: a second offer from it
// replaces the tether here, whichever signature is larger (the initiative
// rule settles only offers that cross one of ours). Offers made by hand
// under a chosen signature.
TEST_F(TetherTest, ASecondOfferFromAPeerReplacesItsTetherHereWhicheverSignatureIsLarger) {
  auto target = stack_.start("anchor-t", tetherOptions());
  auto sender = stack_.start("anchor-s", tetherOptions());
  ASSERT_TRUE(target && sender);
  for (const std::string peer : {"ffffffff-ffff-4fff-bfff-ffffffffffff", "00000000-0000-4000-8000-000000000000"}) {
    SCOPED_TRACE(peer);
    auto first = bareConnection();
    auto reply = sender->TransmitMsg(target->signature(), RTC_OFFER, offerFrom(peer, *first));
    ASSERT_TRUE(reply) << reply.error().text();
    auto existing = tetherOf(*target, peer);
    ASSERT_TRUE(existing);

    auto duplicate = target->NewIngressTether(peer, *existing->remoteSDP());
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().text(), "tether already exists");

    auto second = bareConnection();
    reply = sender->TransmitMsg(target->signature(), RTC_OFFER, offerFrom(peer, *second));
    ASSERT_TRUE(reply) << reply.error().text();
    auto now = tetherOf(*target, peer);
    ASSERT_TRUE(now);
    EXPECT_NE(now.get(), existing.get());
    EXPECT_TRUE(existing->disconnected());
    EXPECT_EQ(gauge(*target, &metrics::AnchorMetrics::numTethers), static_cast<double>(target->tethers().size()));
  }
  target->Stop();
  sender->Stop();
}

// Our tether enters the table before its offer is built; a peer's offer
// meeting it then crosses ours like any other: the larger signature's
// offer survives, the smaller one waits out its time-out unanswered.
TEST_F(TetherTest, AnOfferMeetingOursWhileOursIsBeingBuiltFollowsTheInitiativeRule) {
  auto target = stack_.start("anchor-t", tetherOptions());
  auto sender = stack_.start("anchor-s", tetherOptions());
  ASSERT_TRUE(target && sender);
  struct Case {
    std::string peer;
    bool peerWins;
  };
  for (const Case& c : {Case{"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
                        Case{"00000000-0000-4000-8000-000000000000", false}}) {
    SCOPED_TRACE(c.peer);
    auto ours = TetherProbe::offeringRecord(*target, c.peer);
    ASSERT_TRUE(ours) << ours.error().text();
    auto connection = bareConnection();
    auto reply = sender->TransmitMsg(target->signature(), RTC_OFFER, offerFrom(c.peer, *connection));
    EXPECT_EQ(reply.ok(), c.peerWins);
    EXPECT_EQ((*ours)->disconnected(), c.peerWins);
    auto now = tetherOf(*target, c.peer);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->side(), c.peerWins ? TetherSide::Answering : TetherSide::Offering);
    now->disconnect();
  }
  target->Stop();
  sender->Stop();
}

// The answering side of a handshake whose sync was lost never opens its
// channel; its setup deadline takes it down, so that the peer's next offer
// is answered instead of refused by the initiative rule for minutes.
TEST_F(TetherTest, AHalfOpenTetherGoesAtItsSetupDeadlineAndTheNextOfferSucceeds) {
  auto options = tetherOptions();
  options.tetherSetupDeadline = 1500ms;
  auto x = stack_.start("anchor-x", options);
  auto y = stack_.start("anchor-y", options);
  ASSERT_TRUE(x && y);
  // The answering side must be the one that wins the initiative.
  auto [answering, offering] = x->signature() > y->signature() ? std::pair(x, y) : std::pair(y, x);

  auto bare = bareConnection();
  auto reply = offering->TransmitMsg(answering->signature(), RTC_OFFER, offerFrom(offering->signature(), *bare));
  ASSERT_TRUE(reply) << reply.error().text();  // answered, and no sync follows
  ASSERT_TRUE(tetherOf(*answering, offering->signature()));
  EXPECT_TRUE(eventually([&] { return answering->tethers().empty(); }));
  EXPECT_EQ(gauge(*answering, &metrics::AnchorMetrics::numTethers), 0);

  auto tether = offering->RTC(answering->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  EXPECT_TRUE(eventually([&] { return channelOpen(*offering, answering->signature()); }));
  x->Stop();
  y->Stop();
}

TEST_F(TetherTest, IdleTethersExpireAndFramesKeepThemAlive) {
  FrameInbox atA, atB;
  auto options = [](FrameInbox* inbox) {
    auto o = tetherOptions(inbox);
    o.cacheTime = 400ms;  // tethers live 3.2 s without a frame
    return o;
  };
  auto a = stack_.start("anchor-a", options(&atA));
  auto b = stack_.start("anchor-b", options(&atB));
  ASSERT_TRUE(a && b);
  auto tether = a->RTC(b->signature());
  ASSERT_TRUE(tether) << tether.error().text();
  ASSERT_TRUE(eventually([&] { return channelOpen(*a, b->signature()) && channelOpen(*b, a->signature()); }));
  auto atPeer = tetherOf(*b, a->signature());

  // Twice the lifetime with a frame each way every 400 ms: both live on.
  const auto until = std::chrono::steady_clock::now() + 6400ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_TRUE(sendText(*tether, fmt::format("a{}", i)));
    ASSERT_TRUE(sendText(atPeer, fmt::format("b{}", i)));
    ASSERT_TRUE(atB.waitFor(a->signature(), fmt::format("a{}", i)));
    ASSERT_TRUE(atA.waitFor(b->signature(), fmt::format("b{}", i)));
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_FALSE((*tether)->disconnected());
  EXPECT_FALSE(atPeer->disconnected());
  EXPECT_EQ(tetherOf(*a, b->signature()).get(), tether->get());

  // Then silence: both sides expire.
  EXPECT_TRUE(eventually([&] { return a->tethers().empty() && b->tethers().empty(); }));
  EXPECT_TRUE((*tether)->disconnected());
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 0);
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numDataLinks), 0);
  a->Stop();
  b->Stop();
}

TEST_F(TetherTest, ConnectionStatesAreLoggedAndTearTheTetherDownOnce) {
  auto a = stack_.start("anchor-a", tetherOptions());
  ASSERT_TRUE(a);
  const std::string peer = "0f0f0f0f-0000-4000-8000-000000000001";
  auto tether = a->NewEngressTether(peer);
  ASSERT_TRUE(tether) << tether.error().text();
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 1);

  using State = rtc::IceConnectionState;
  for (State state : {State::New, State::Checking, State::Connected, State::Completed, State::Disconnected,
                      State::Closed, State::Failed}) {
    (*tether)->handleIceState(state);
  }
  EXPECT_TRUE(eventually([&] { return (*tether)->disconnected() && a->tethers().empty(); }));
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 0);
  const std::string prefix = "Anchor anchor-a tether to " + peer + ": ";
  std::vector<std::string> stateLines;
  for (const auto& line : log_.plainLines()) {
    if (line.find(prefix) != std::string::npos) stateLines.push_back(line);
  }
  EXPECT_EQ(stateLines, (std::vector<std::string>{
                            "INFO      " + prefix + "New connection",
                            "INFO      " + prefix + "Checking connection",
                            "INFO      " + prefix + "Successfully connected",
                            "INFO      " + prefix + "Connection completed",
                            "WARN      " + prefix + "Disconnected",
                            "INFO      " + prefix + "Connection closed",
                            "ERROR     " + prefix + "Connection failed",
                        }));
  a->Stop();
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 0);
}

TEST_F(TetherTest, APeerProcessKilledMidStreamTakesItsTetherDown) {
  auto a = stack_.start("anchor-a", tetherOptions());
  ASSERT_TRUE(a);
  tolvar::testing::ChildProcess peer({TOLVAR_TETHER_PEER, stack_.server().baseUrl(), "anchor-p", "demo", "local"});
  ASSERT_TRUE(peer.writeLine(testing::kMeshToken));
  // Its log lines come first on the same output.
  auto line = peer.readLine(20s);
  while (line && !line->starts_with("signature ")) line = peer.readLine(20s);
  ASSERT_TRUE(line) << peer.stderrText();
  const std::string signature = line->substr(10);

  auto tether = a->RTC(signature);
  ASSERT_TRUE(tether) << tether.error().text() << "\n" << peer.stderrText();
  ASSERT_TRUE(eventually([&] { return channelOpen(*a, signature); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sendText(*tether, "mid-stream"));

  peer.signal(SIGKILL);
  // Nothing tells us: consent freshness notices the silence.
  EXPECT_TRUE(eventually([&] { return a->tethers().empty(); }, 40s));
  EXPECT_TRUE(a->dataChans().empty());
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numTethers), 0);
  EXPECT_EQ(gauge(*a, &metrics::AnchorMetrics::numDataLinks), 0);
  peer.wait();
  a->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
