// Faults that end a connection: a wrong fingerprint, a peer that vanishes,
// bad descriptions. Each ends in a clear error or in the failed state, never
// in a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "peer_pair.h"
#include "tests/support/child_process.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

using SdpEdit = std::function<void(std::string& sdp)>;

// Replaces the first `from` in `sdp` with `to`; `from` must be there.
void replaceIn(std::string& sdp, const std::string& from, const std::string& to) {
  auto at = sdp.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  sdp.replace(at, from.size(), to);
}

// The tether handshake between the pair's connections, with each
// description rewritten on its way to the other side.
void handshakeWithEdits(testing::PeerPair& pair, const SdpEdit& editOffer, const SdpEdit& editAnswer) {
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  auto offer = a.connection->createOffer();
  ASSERT_TRUE(offer.ok());
  auto sentOffer = *offer;
  ASSERT_NO_FATAL_FAILURE(editOffer(sentOffer.sdp));
  ASSERT_TRUE(b.connection->setRemoteDescription(sentOffer).ok());
  auto answer = b.connection->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(b.connection->setLocalDescription(*answer).ok());
  auto sentAnswer = *answer;
  ASSERT_NO_FATAL_FAILURE(editAnswer(sentAnswer.sdp));
  ASSERT_TRUE(a.connection->setLocalDescription(*offer).ok());
  ASSERT_TRUE(a.connection->setRemoteDescription(sentAnswer).ok());
}

void unchanged(std::string&) {}

TEST(Failures, AFingerprintThatDoesNotMatchFailsTheConnection) {
  auto configuration = testing::loopbackConfiguration();
  configuration.handshakeDeadline = 3s;
  testing::PeerPair pair(configuration, configuration);
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  auto channel = a.connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok());
  // Flip one hex digit of the answerer's fingerprint on its way.
  ASSERT_NO_FATAL_FAILURE(handshakeWithEdits(pair, unchanged, [](std::string& sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    at += 22;
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  }));
  EXPECT_TRUE(pair.waitState(0, IceConnectionState::Failed, 15s));
  // The side that checked tells the other with a close_notify.
  EXPECT_TRUE(pair.signal().waitFor(
      [&] {
        for (auto state : b.states) {
          if (state == IceConnectionState::Failed || state == IceConnectionState::Closed) return true;
        }
        return false;
      },
      15s));
  std::lock_guard lock(pair.signal().mutex());
  EXPECT_EQ(a.opens, 0);
  EXPECT_EQ(b.opens, 0);
}

// Two DTLS servers: ICE connects, then no DTLS record ever arrives, which
// is what a peer that vanishes mid-handshake looks like from here. The
// handshake deadline turns the silence into failed on both sides.
TEST(Failures, AHandshakeThatNeverProgressesEndsInFailed) {
  auto configuration = testing::loopbackConfiguration();
  configuration.handshakeDeadline = 1s;
  testing::PeerPair pair(configuration, configuration);
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  ASSERT_TRUE(a.connection->createDataChannel("data").ok());
  ASSERT_NO_FATAL_FAILURE(handshakeWithEdits(
      pair,
      // "I will be the DTLS client": the answerer serves...
      [](std::string& sdp) { replaceIn(sdp, "a=setup:actpass", "a=setup:active"); },
      // ...and the offerer is told to serve as well.
      [](std::string& sdp) { replaceIn(sdp, "a=setup:passive", "a=setup:active"); }));
  for (int side : {0, 1}) EXPECT_TRUE(pair.waitState(side, IceConnectionState::Failed, 15s)) << "side " << side;
  std::lock_guard lock(pair.signal().mutex());
  EXPECT_EQ(a.opens, 0);
  EXPECT_EQ(b.opens, 0);
  // It got as far as a connected ICE pair before the deadline struck.
  for (const auto* peer : {&a, &b}) {
    EXPECT_NE(std::find(peer->states.begin(), peer->states.end(), IceConnectionState::Connected), peer->states.end());
  }
}

// A peer that ignores our a=max-message-size: the message is dropped, the
// channel stays open and later messages still arrive.
TEST(Failures, AnOversizedMessageIsDroppedAndTheChannelCarriesOn) {
  auto small = testing::loopbackConfiguration();
  small.maxMessageSize = 4096;
  testing::PeerPair pair(testing::loopbackConfiguration(), small);
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  auto channel = a.connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok());
  a.channel = *channel;
  a.channel->onOpen([&] { pair.signal().notify([&] { a.opens++; }); });
  ASSERT_NO_FATAL_FAILURE(handshakeWithEdits(pair, unchanged, [](std::string& sdp) {
    replaceIn(sdp, "a=max-message-size:4096", "a=max-message-size:262144");
  }));
  ASSERT_TRUE(pair.waitOpen());
  std::vector<size_t> sizes;
  b.channel->onMessage([&](std::span<const std::byte> m, bool) { pair.signal().notify([&] { sizes.push_back(m.size()); }); });
  ASSERT_TRUE(a.channel->send(std::vector<std::byte>(100000, std::byte{1})).ok());
  ASSERT_TRUE(a.channel->send(std::vector<std::byte>(4096, std::byte{2})).ok());
  ASSERT_TRUE(pair.signal().waitFor([&] { return !sizes.empty(); }));
  std::lock_guard lock(pair.signal().mutex());
  EXPECT_EQ(sizes, std::vector<size_t>{4096});
  EXPECT_TRUE(b.channel->isOpen());
}

TEST(Failures, BadDescriptionsAreRefusedWithAClearError) {
  testing::PeerPair pair;
  auto& a = pair.offerer();
  auto status = a.connection->setRemoteDescription({SdpType::Answer, "v=0\r\n"});
  EXPECT_FALSE(status.ok());
  status = a.connection->setRemoteDescription({SdpType::Offer, "garbage"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code(), Errc::invalid);
  EXPECT_NE(status.error().text().find("invalid remote description"), std::string::npos);
  EXPECT_FALSE(a.connection->createAnswer().ok());  // no offer applied
  EXPECT_FALSE(a.connection->addRemoteCandidate("candidate:nonsense").ok());
  EXPECT_FALSE(a.connection->addRemoteCandidate("candidate:1 1 TCP 1 10.0.0.1 9 typ host tcptype active").ok());
  EXPECT_TRUE(a.connection->addRemoteCandidate("candidate:1 1 UDP 2013266431 127.0.0.1 9 typ host").ok());
}

// The peer is a probe process that is killed once the channel is open:
// consent freshness (RFC 7675) notices, the state goes to disconnected and
// then to failed; the owner's close then reports the channel's close once.
TEST(Failures, APeerThatVanishesEndsInDisconnectedThenFailed) {
  auto configuration = testing::loopbackConfiguration();
  configuration.disconnectedToFailed = 2s;
  auto created = PeerConnection::create(configuration);
  ASSERT_TRUE(created.ok());
  auto connection = std::move(*created);
  tolvar::testing::ChildProcess peer({TOLVAR_RTC_PROBE, "--answer", "--echo", "--timeout", "120"});
  testing::Signal signal;
  std::vector<IceConnectionState> states;
  bool open = false;
  int closes = 0;
  connection->onLocalCandidate([&](std::optional<std::string> candidate) {
    peer.writeLine(nlohmann::json{{"type", "candidate"}, {"candidate", candidate.value_or("")}}.dump());
  });
  connection->onIceConnectionStateChange([&](IceConnectionState state) {
    signal.notify([&] { states.push_back(state); });
  });
  auto channel = connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok());
  (*channel)->onOpen([&] { signal.notify([&] { open = true; }); });
  (*channel)->onClose([&] { signal.notify([&] { ++closes; }); });
  auto offer = connection->createOffer();
  ASSERT_TRUE(offer.ok());
  peer.writeLine(nlohmann::json{{"type", "offer"}, {"sdp", offer->sdp}}.dump());
  std::thread reader([&] {
    while (auto line = peer.readLine(30s)) {
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (!message.is_object()) continue;
      if (message["type"] == "answer") {
        (void)connection->setLocalDescription(*offer);
        (void)connection->setRemoteDescription({SdpType::Answer, message["sdp"].get<std::string>()});
      } else if (message["type"] == "candidate") {
        (void)connection->addRemoteCandidate(message["candidate"].get<std::string>());
      }
    }
  });
  // Whatever assertion ends the test, the peer goes and the reader is
  // joined: a joinable thread left behind would abort the whole run.
  struct Cleanup {
    tolvar::testing::ChildProcess& peer;
    std::thread& reader;
    ~Cleanup() {
      if (!peer.hasExited()) kill(peer.pid(), SIGKILL);
      if (reader.joinable()) reader.join();
    }
  } cleanup{peer, reader};

  ASSERT_TRUE(signal.waitFor([&] { return open; }, 20s)) << peer.stderrText();
  kill(peer.pid(), SIGKILL);
  peer.wait(5s);
  auto indexOf = [&](IceConnectionState wanted) -> std::ptrdiff_t {
    auto it = std::find(states.begin(), states.end(), wanted);
    return it == states.end() ? -1 : it - states.begin();
  };
  ASSERT_TRUE(signal.waitFor([&] { return indexOf(IceConnectionState::Failed) >= 0; }, 60s));
  {
    std::lock_guard lock(signal.mutex());
    // Disconnected first, failed after it, and failed is final.
    const auto disconnected = indexOf(IceConnectionState::Disconnected);
    const auto failed = indexOf(IceConnectionState::Failed);
    EXPECT_GE(disconnected, 0);
    EXPECT_GT(failed, disconnected);
    EXPECT_EQ(static_cast<size_t>(failed), states.size() - 1);
  }
  EXPECT_EQ(connection->iceConnectionState(), IceConnectionState::Failed);
  // The owner's close after the failure still reports the channel's close,
  // exactly once, and nothing changes the state back.
  connection->close();
  std::lock_guard lock(signal.mutex());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(states.back(), IceConnectionState::Failed);  // nothing reported after the close
}

}  // namespace
}  // namespace tolvar::rtc
