// A peer that breaks the rules on purpose: each thing it tries is refused
// cleanly, and the connection either carries on or was never made.
//   - an answer that leaves the DTLS role open (a=setup:actpass);
//   - more trickled candidates than we hold before its description;
//   - a DCEP open on a stream that is ours to open, or already open.
// The last needs a peer that can write any SCTP message: the connection's
// own core, driven directly.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer_pair.h"
#include "tests/support/captured_log.h"
#include "tolvar/rtc/dcep.h"
#include "tolvar/rtc/peer_connection.h"
#include "tolvar/rtc/peer_connection_core.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

void replaceIn(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(HostilePeer, AnAnswerThatLeavesTheDtlsRoleOpenIsRefused) {
  testing::PeerPair pair;
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  ASSERT_TRUE(a.connection->createDataChannel("data").ok());
  auto offer = a.connection->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(b.connection->setRemoteDescription(*offer).ok());
  auto answer = b.connection->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(a.connection->setLocalDescription(*offer).ok());

  auto undecided = *answer;
  ASSERT_NO_FATAL_FAILURE(replaceIn(undecided.sdp, "a=setup:active", "a=setup:actpass"));
  auto refused = a.connection->setRemoteDescription(undecided);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), Errc::invalid);
  EXPECT_NE(refused.error().text().find("answer must not use a=setup:actpass"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(a.connection->iceConnectionState(), IceConnectionState::New);
}

TEST(HostilePeer, CandidatesBeyondThePendingBoundAreRefusedAndTheConnectionStillOpens) {
  testing::PeerPair pair;
  auto& b = pair.answerer();
  // Before any description, as a flood of trickled candidates would arrive.
  // Each is well formed (port 9, discard, on this machine only).
  size_t accepted = 0;
  std::optional<Error> firstRefusal;
  for (int i = 0; i < 1000 && !firstRefusal; ++i) {
    auto status = b.connection->addRemoteCandidate("candidate:" + std::to_string(i) +
                                                   " 1 UDP 2013266431 127.0.0.1 9 typ host");
    if (status.ok()) {
      ++accepted;
    } else {
      firstRefusal = status.error();
    }
  }
  ASSERT_TRUE(firstRefusal) << "no bound: " << accepted << " candidates held";
  EXPECT_EQ(accepted, 128u);
  EXPECT_EQ(firstRefusal->code(), Errc::invalid);
  EXPECT_EQ(firstRefusal->text(), "too many remote candidates before the remote description");
  // The real handshake after the flood still opens the channel.
  pair.connect();
  EXPECT_TRUE(pair.waitOpen());
}

// The honest side is a PeerConnection answering, so the DTLS client: even
// stream ids are its own to open, odd ones the peer's.
TEST(HostilePeer, ADcepOpenOnAStreamThatIsNotThePeersToOpenIsDropped) {
  tolvar::testing::CapturedLog log;
  auto hostile = PeerConnectionCore::create(testing::loopbackConfiguration());
  ASSERT_TRUE(hostile.ok());
  auto honest = PeerConnection::create(testing::loopbackConfiguration());
  ASSERT_TRUE(honest.ok());

  testing::Signal signal;
  std::vector<std::string> hostileCandidates, honestCandidates;
  bool hostileGathered = false, honestGathered = false;
  std::vector<std::shared_ptr<DataChannel>> opened;  // by the hostile peer, as the honest side sees them
  std::vector<std::string> received;
  (*hostile)->setLocalCandidateCallback([&](std::optional<std::string> c) {
    signal.notify([&] { c ? hostileCandidates.push_back(*c) : void(hostileGathered = true); });
  });
  (*honest)->onLocalCandidate([&](std::optional<std::string> c) {
    signal.notify([&] { c ? honestCandidates.push_back(*c) : void(honestGathered = true); });
  });
  (*honest)->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
    channel->onMessage([&](std::span<const std::byte> m, bool) {
      signal.notify([&] { received.emplace_back(reinterpret_cast<const char*>(m.data()), m.size()); });
    });
    signal.notify([&] { opened.push_back(channel); });
  });

  auto legit = (*hostile)->createDataChannel("data");
  ASSERT_TRUE(legit.ok());
  auto offer = (*hostile)->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE((*honest)->setRemoteDescription(*offer).ok());
  auto answer = (*honest)->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE((*honest)->setLocalDescription(*answer).ok());
  ASSERT_TRUE((*hostile)->setLocalDescription(*offer).ok());
  ASSERT_TRUE((*hostile)->setRemoteDescription(*answer).ok());
  // Candidates cross from this thread once both sides have gathered: a
  // loop thread must never wait for the other connection's loop.
  ASSERT_TRUE(signal.waitFor([&] { return hostileGathered && honestGathered; }));
  for (const auto& c : hostileCandidates) ASSERT_TRUE((*honest)->addRemoteCandidate(c).ok());
  for (const auto& c : honestCandidates) ASSERT_TRUE((*hostile)->addRemoteCandidate(c).ok());
  ASSERT_TRUE((*honest)->addRemoteCandidate("").ok());
  ASSERT_TRUE((*hostile)->addRemoteCandidate("").ok());

  // The peer's own channel (an odd stream) opens as it should.
  ASSERT_TRUE(signal.waitFor([&] { return opened.size() == 1; }, 30s));
  const int legitStream = (*legit)->streamId();
  ASSERT_EQ(legitStream % 2, 1);

  DcepOpen open;
  open.label = "intruder";
  const struct {
    const char* what;
    uint16_t stream;
  } refusals[] = {
      {"a stream of ours", static_cast<uint16_t>(legitStream + 1)},
      {"a stream already open", static_cast<uint16_t>(legitStream)},
  };
  for (const auto& r : refusals) {
    ASSERT_TRUE((*hostile)->sendOnStream(r.stream, kPpidDcep, encodeDcepOpen(open)).ok()) << r.what;
    EXPECT_TRUE(log.waitFor(fmt::format("Dropped a DCEP open on SCTP stream {} that is not the peer's to open",
                                        r.stream)))
        << r.what;
  }
  // A message on the refused stream reaches nobody; the channel that is
  // open still carries messages.
  const std::string late = "on a refused stream";
  ASSERT_TRUE((*hostile)
                  ->sendOnStream(static_cast<uint16_t>(legitStream + 1), kPpidString,
                                 std::as_bytes(std::span(late.data(), late.size())))
                  .ok());
  const std::string hello = "still here";
  ASSERT_TRUE((*hostile)
                  ->sendOnStream(static_cast<uint16_t>(legitStream), kPpidString,
                                 std::as_bytes(std::span(hello.data(), hello.size())))
                  .ok());
  EXPECT_TRUE(signal.waitFor([&] { return !received.empty(); }));
  // An open on a stream that is the peer's is taken: the refusals above
  // were for the stream, not for DCEP itself.
  ASSERT_TRUE((*hostile)->sendOnStream(static_cast<uint16_t>(legitStream + 2), kPpidDcep, encodeDcepOpen(open)).ok());
  EXPECT_TRUE(signal.waitFor([&] { return opened.size() == 2; }));
  {
    std::lock_guard lock(signal.mutex());
    EXPECT_EQ(received, std::vector<std::string>{hello});
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0]->label(), "data");
    EXPECT_EQ(opened[1]->label(), "intruder");
    EXPECT_TRUE(opened[0]->isOpen());
  }
  EXPECT_NE((*honest)->iceConnectionState(), IceConnectionState::Failed);
  (*honest)->close();
  (*hostile)->close();
}

}  // namespace
}  // namespace tolvar::rtc
