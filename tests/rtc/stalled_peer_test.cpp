// A peer that stops reading (a process stopped with SIGSTOP) while we keep
// sending: the send buffer's bound answers "send buffer is full" and holds
// the memory where it is; when the peer resumes, everything accepted
// arrives in order and sending goes on; when it is killed instead, the
// channel ends cleanly at our close.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "probe_peer.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBound = 512 * 1024;  // the connection's send-buffer bound here
constexpr size_t kSize = 1200;
// What SCTP's own send buffer takes from behind the bound while the peer
// acknowledges nothing: sized for a long fast path.
constexpr size_t kTransportBuffer = 8 * 1024 * 1024;
// Beyond the two: the transport's accounting of chunk headers, and what
// left before the peer stopped.
constexpr size_t kSlack = 1024 * 1024;

enum class Then { resume, kill };

// Sends messages 1, 2, ... until the bound answers and goes on answering
// (what sits in front of it can still drain into the transport below for a
// while: SCTP's own buffer, the peer's receive window). Bounded in count,
// never in time; the buffered amount never passes the bound meanwhile.
uint32_t fillUntilFull(testing::ProbePeer& peer, Error& refusal) {
  constexpr uint32_t kFarTooMany = (kBound + 3 * kTransportBuffer) / kSize;  // no bound at all
  uint32_t accepted = 0;
  int refusedInARow = 0;
  size_t mostBuffered = 0;
  for (int attempt = 0; attempt < 400'000 && refusedInARow < 2000 && accepted <= kFarTooMany; ++attempt) {
    auto status = peer.channel().send(testing::ProbePeer::message(1 + accepted, kSize));
    if (status.ok()) {
      ++accepted;
      refusedInARow = 0;
    } else {
      refusal = status.error();
      if (refusal.code() != Errc::full) break;
      ++refusedInARow;
      std::this_thread::yield();
    }
    mostBuffered = std::max(mostBuffered, peer.channel().bufferedAmount());
  }
  EXPECT_LE(mostBuffered, kBound);
  EXPECT_EQ(refusedInARow, 2000) << "the refusals did not hold; " << accepted << " messages taken";
  return accepted;
}

void runStall(Then then) {
  Configuration ours = testing::loopbackConfiguration();
  ours.maxBufferedBytes = kBound;
  testing::ProbePeer peer(ours, {TOLVAR_RTC_PROBE, "--answer", "--echo", "--timeout", "300"});
  ASSERT_TRUE(peer.waitOpen()) << peer.error() << peer.probe().stderrText();
  // Traffic flows before the stall.
  ASSERT_TRUE(peer.channel().send(testing::ProbePeer::message(0, kSize)).ok());
  ASSERT_TRUE(peer.signal().waitFor([&] { return peer.echoed().size() == 1; }));

  ::kill(peer.probe().pid(), SIGSTOP);
  Error refusal("none");
  const uint32_t accepted = fillUntilFull(peer, refusal);
  EXPECT_EQ(refusal.code(), Errc::full) << refusal.text();
  EXPECT_EQ(refusal.text(), "data channel send buffer is full");
  // Memory stays bounded: the bound in front, plus what the transport
  // below holds for a peer that reads nothing (far below what was offered).
  const size_t held = peer.channel().bufferedAmount();
  EXPECT_LE(held, kBound);
  EXPECT_GT(held, kBound - 2 * kSize);  // the bound, not something smaller, refused
  EXPECT_LE(size_t(accepted) * kSize, kBound + kTransportBuffer + kSlack) << accepted << " messages taken";

  if (then == Then::resume) {
    ::kill(peer.probe().pid(), SIGCONT);
    // Every message taken comes back once and in order, and the channel
    // takes new ones again.
    ASSERT_TRUE(peer.signal().waitFor([&] { return peer.echoed().size() == 1 + accepted; }, 60s))
        << "echoed " << peer.echoed().size() - 1 << " of " << accepted;
    ASSERT_TRUE(peer.channel().send(testing::ProbePeer::message(1 + accepted, kSize)).ok());
    ASSERT_TRUE(peer.signal().waitFor([&] { return peer.echoed().size() == 2 + accepted; }, 60s));
    std::lock_guard lock(peer.signal().mutex());
    std::vector<uint32_t> expected(2 + accepted);
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(peer.echoed(), expected);
    EXPECT_EQ(peer.channel().bufferedAmount(), 0u);
    return;
  }

  // Killed while stopped: the channel ends at our close, once, without
  // waiting for the data it still holds, and refuses sends after it.
  ::kill(peer.probe().pid(), SIGKILL);
  peer.probe().wait(10s);
  peer.connection().close();
  {
    std::lock_guard lock(peer.signal().mutex());
    EXPECT_EQ(peer.closes(), 1);
  }
  auto late = peer.channel().send(testing::ProbePeer::message(0, kSize));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code(), Errc::closed);
  EXPECT_EQ(peer.connection().iceConnectionState(), IceConnectionState::Closed);
}

TEST(StalledPeer, TheSendBoundHoldsAndEverythingArrivesWhenThePeerResumes) { runStall(Then::resume); }

TEST(StalledPeer, TheSendBoundHoldsAndTheChannelEndsCleanlyWhenThePeerIsKilled) { runStall(Then::kill); }

}  // namespace
}  // namespace tolvar::rtc
