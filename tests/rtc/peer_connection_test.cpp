// Our stack against itself in one process, over loopback with real libnice,
// OpenSSL and usrsctp.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <utility>

#include "peer_pair.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using testing::PeerPair;

// Xorshift generator: the same seed gives the same bytes, so a mismatch can be reproduced. Zero
// would stay zero through each shift and xor, hence the `| 1`; it also means an even seed and the
// odd one after it yield the same bytes (100 and 101 both start from 101). With seed 1 the state
// goes 1, 0x2001, 0x2001, 0x42021, so the first byte is 0x21.
std::vector<std::byte> pattern(size_t size, uint32_t seed) {
  std::vector<std::byte> bytes(size);
  uint32_t x = seed | 1;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = std::byte(x & 0xff);
  }
  return bytes;
}

TEST(PeerConnection, OpensTheChannelAndCarriesMessagesBothWays) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  // The answerer never names a channel itself; the label given to createDataChannel() in
  // PeerPair::connect() has to cross the wire.
  EXPECT_EQ(b.channel->label(), "data");
  // RFC 8832: the DTLS client (our answerer says active) takes even ids.
  EXPECT_EQ(a.channel->streamId(), 1);
  EXPECT_EQ(b.channel->streamId(), 1);

  // Both vectors grow inside the same notify() call, so index i of one describes index i of the
  // other. The loop threads write them under the signal's mutex.
  struct Received {
    std::vector<std::vector<std::byte>> messages;
    std::vector<bool> binary;
  } atA, atB;
  // The handlers go in before the first send below, so no message can arrive unheard. The inner
  // lambda may capture `m` by reference because notify() runs it before returning; the bytes are
  // copied out there.
  a.channel->onMessage([&](std::span<const std::byte> m, bool binary) {
    pair.signal().notify([&] {
      atA.messages.emplace_back(m.begin(), m.end());
      atA.binary.push_back(binary);
    });
  });
  b.channel->onMessage([&](std::span<const std::byte> m, bool binary) {
    pair.signal().notify([&] {
      atB.messages.emplace_back(m.begin(), m.end());
      atB.binary.push_back(binary);
    });
  });

  // Binary, string, both empty variants (RFC 8831 PPIDs 53, 51, 57, 56), a
  // 64 KiB message, then a run of 1200-byte messages.
  std::vector<std::vector<std::byte>> sent;
  // Runs parallel to `sent`: entry i tells whether message i goes out through send() or
  // sendText(), and what flag the receiver must see.
  std::vector<bool> sentBinary;
  auto queue = [&](std::vector<std::byte> message, bool binary) {
    sent.push_back(std::move(message));
    sentBinary.push_back(binary);
  };
  queue(pattern(100, 1), true);
  std::string text = "hello";
  // Five bytes, without the terminating zero: the receiver must get the length that was sent.
  queue(std::vector<std::byte>(reinterpret_cast<const std::byte*>(text.data()),
                               reinterpret_cast<const std::byte*>(text.data()) + text.size()),
        false);
  queue({}, true);
  queue({}, false);
  // Larger than a UDP datagram can carry (65507 bytes over IPv4), so this one has to be split and
  // put together again.
  queue(pattern(65536, 2), true);
  for (uint32_t i = 0; i < 200; ++i) queue(pattern(1200, 100 + i), true);

  // Both sides send the same list, taking turns, so the two directions are busy at once. That is
  // 205 messages each way: five special ones and the run of 200.
  for (size_t i = 0; i < sent.size(); ++i) {
    for (auto* channel : {a.channel.get(), b.channel.get()}) {
      Status status = sentBinary[i] ? channel->send(sent[i])
                                    : channel->sendText(std::string_view(
                                          reinterpret_cast<const char*>(sent[i].data()), sent[i].size()));
      ASSERT_TRUE(status.ok()) << status.error().text();
    }
  }
  // Counts alone end the wait; contents are compared afterwards, so a damaged message shows up as
  // a difference and not as a timeout.
  ASSERT_TRUE(pair.signal().waitFor(
      [&] { return atA.messages.size() == sent.size() && atB.messages.size() == sent.size(); }));
  // waitFor() gave the mutex back when it returned. Being declared after `pair`, the lock is also
  // released before ~PeerPair, whose close() calls can run callbacks that need this mutex.
  std::lock_guard lock(pair.signal().mutex());
  // Vector equality covers order, length and content in one go, so a swapped or repeated message
  // fails too.
  EXPECT_EQ(atA.messages, sent);
  EXPECT_EQ(atB.messages, sent);
  EXPECT_EQ(atA.binary, sentBinary);
  EXPECT_EQ(atB.binary, sentBinary);
}

// The end of a round comes after the messages of that round, once: a
// receiver that gathers them hands on every one, and never an empty batch
// twice in a row.
TEST(PeerConnection, TheEndOfEachRoundOfMessagesFollowsItsMessages) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  std::vector<char> events;  // 'm' a message, 'e' the end of a round
  size_t handedOn = 0;
  size_t gathered = 0;  // loop thread only
  b.channel->onMessage([&](std::span<const std::byte>, bool) {
    ++gathered;
    pair.signal().notify([&] { events.push_back('m'); });
  });
  b.channel->onMessagesEnd([&] {
    // Takes the count and zeroes it for the next round: three messages and then an end add 3 to
    // `handedOn`, and the next round starts from 0.
    const size_t batch = std::exchange(gathered, 0);
    pair.signal().notify([&] {
      events.push_back('e');
      handedOn += batch;
    });
  });
  constexpr size_t kMessages = 300;
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(a.channel->send(pattern(1200, i)).ok());
  // `handedOn` moves only at the end of a round, so reaching 300 proves that an end followed the
  // last message, not just that the messages came.
  ASSERT_TRUE(pair.signal().waitFor([&] { return handedOn == kMessages; }));
  std::lock_guard lock(pair.signal().mutex());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), 'm');
  EXPECT_EQ(events.back(), 'e');
  // The sequence m m e m e passes; m e e fails at index 2, the second end having no message before
  // it.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_FALSE(events[i] == 'e' && events[i - 1] == 'e') << "at " << i;
  EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), 'm')), kMessages);
}

TEST(PeerConnection, ReportsStatesFromNewThroughConnected) {
  PeerPair pair;
  EXPECT_EQ(pair.offerer().connection->iceConnectionState(), IceConnectionState::New);
  EXPECT_EQ(pair.answerer().connection->iceConnectionState(), IceConnectionState::New);
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  // An open channel doesn't prove that the state callback has been recorded yet, so each side's
  // report is waited for separately.
  ASSERT_TRUE(pair.waitState(0, IceConnectionState::Connected));
  ASSERT_TRUE(pair.waitState(1, IceConnectionState::Connected));
  {
    // The block drops the lock before close() further down: callbacks that run during a close call
    // notify(), which takes this same non-recursive mutex.
    std::lock_guard lock(pair.signal().mutex());
    for (auto* peer : {&pair.offerer(), &pair.answerer()}) {
      // Checking first, then connected; every report is a change, and none
      // of them a fault.
      ASSERT_GE(peer->states.size(), 2u);
      EXPECT_EQ(peer->states[0], IceConnectionState::Checking);
      EXPECT_EQ(peer->states[1], IceConnectionState::Connected);
      for (size_t i = 1; i < peer->states.size(); ++i) {
        EXPECT_NE(peer->states[i], peer->states[i - 1]) << "state " << i << " repeats";
        EXPECT_TRUE(peer->states[i] == IceConnectionState::Connected ||
                    peer->states[i] == IceConnectionState::Completed)
            << "state " << i << ": " << toString(peer->states[i]);
      }
      EXPECT_TRUE(peer->gatheringDone || !peer->candidates.empty());
    }
  }
  const auto now = pair.offerer().connection->iceConnectionState();
  EXPECT_TRUE(now == IceConnectionState::Connected || now == IceConnectionState::Completed) << toString(now);
  // The close is the last change the owner hears of.
  pair.offerer().connection->close();
  EXPECT_EQ(pair.offerer().connection->iceConnectionState(), IceConnectionState::Closed);
  std::lock_guard lock(pair.signal().mutex());
  // The getter already answers Closed, yet the recorded list must still end in Connected or
  // Completed: a close by the owner is not reported back through the state callback.
  const auto last = pair.offerer().states.back();
  EXPECT_TRUE(last == IceConnectionState::Connected || last == IceConnectionState::Completed) << toString(last);
}

TEST(PeerConnection, HoldsCandidatesThatArriveBeforeTheDescription) {
  PeerPair pair;
  auto& a = pair.offerer();
  auto& b = pair.answerer();
  // The handshake is spelled out by hand because connect() applies the descriptions in an order
  // that leaves no such gap.
  auto offer = a.connection->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(b.connection->setRemoteDescription(*offer).ok());
  auto answer = b.connection->createAnswer();
  ASSERT_TRUE(answer.ok());
  // The answerer gathers first; its candidates reach the offerer before the
  // offerer has any description at all.
  auto channel = a.connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok());
  a.channel = *channel;
  // connect() would have installed this counter; without it waitOpen(), which needs one open on
  // each side, could not succeed.
  a.channel->onOpen([&] { pair.signal().notify([&] { a.opens++; }); });
  ASSERT_TRUE(b.connection->setLocalDescription(*answer).ok());
  // Once gathering has ended, the answerer's candidates have been handed to the courier, while the
  // offerer still has neither its own description nor the remote one.
  ASSERT_TRUE(pair.signal().waitFor([&] { return b.gatheringDone; }));
  ASSERT_TRUE(a.connection->setLocalDescription(*offer).ok());
  ASSERT_TRUE(a.connection->setRemoteDescription(*answer).ok());
  ASSERT_TRUE(pair.waitOpen());
}

TEST(PeerConnection, FailsWhenNoCandidatePairSucceedsInTime) {
  auto configuration = testing::loopbackConfiguration();
  // Both sides get the short deadline since each must give up by itself. The 10 s waits below
  // leave ample room beyond 1.5 s.
  configuration.connectivityDeadline = std::chrono::milliseconds(1500);
  PeerPair pair(configuration, configuration);
  pair.connect(/*holdCandidates=*/true);  // never released
  EXPECT_TRUE(pair.waitState(0, IceConnectionState::Failed, std::chrono::seconds(10)));
  EXPECT_TRUE(pair.waitState(1, IceConnectionState::Failed, std::chrono::seconds(10)));
}

TEST(PeerConnection, OpensAChannelCreatedAfterTheConnectionIsUp) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  auto extra = pair.offerer().connection->createDataChannel("extra");
  ASSERT_TRUE(extra.ok());
  // waitOpen() is no use for the second channel, as it asks for exactly one open per side; this
  // flag and the answerer's count of 2 stand in for it.
  std::atomic<bool> opened{false};
  (*extra)->onOpen([&] { pair.signal().notify([&] { opened = true; }); });
  // The answering side announces it (PeerPair keeps the latest channel).
  ASSERT_TRUE(pair.signal().waitFor([&] { return opened.load() && pair.answerer().opens == 2; }));
  std::lock_guard lock(pair.signal().mutex());
  EXPECT_EQ(pair.answerer().channel->label(), "extra");
  EXPECT_EQ((*extra)->streamId(), 3);  // the DTLS server's next odd id
  EXPECT_EQ(pair.answerer().channel->streamId(), 3);
}

TEST(PeerConnection, SendFailsClearlyUntilTheChannelIsOpen) {
  PeerPair pair;
  auto channel = pair.offerer().connection->createDataChannel("data");
  ASSERT_TRUE(channel.ok());
  // No handshake has run, so the channel object exists with nothing beneath it. The send must
  // return an error at once, neither queueing the text nor waiting.
  auto status = (*channel)->sendText("early");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code(), Errc::closed);
  EXPECT_EQ(status.error().text(), "data channel is not open");
}

TEST(PeerConnection, RefusesMessagesOverThePeersLimit) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  // 262145 is 256 * 1024 + 1, a single byte too many. The refusal comes from send() itself, as
  // `invalid` and not `full`: trying again later would not help.
  auto status = pair.offerer().channel->send(pattern(262145, 3));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code(), Errc::invalid);
}

TEST(PeerConnection, CloseDeliversEachCloseEventOnceAndNothingAfter) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  pair.offerer().connection->close();
  {
    // Locked only for the check; holding the mutex across the second close() could block a
    // callback that needs it.
    std::lock_guard lock(pair.signal().mutex());
    EXPECT_EQ(pair.offerer().closes, 1);  // before close() returned
  }
  // The peer learns it from the SCTP abort.
  EXPECT_TRUE(pair.signal().waitFor([&] { return pair.answerer().closes == 1; }));
  pair.offerer().connection->close();  // idempotent
  auto status = pair.offerer().channel->sendText("late");
  EXPECT_FALSE(status.ok());
  std::lock_guard lock(pair.signal().mutex());
  EXPECT_EQ(pair.offerer().closes, 1);
}

// A daemon makes a connection for every tether of every tunnel it carries:
// one that came and went must leave no descriptor (a loop's eventfd, a
// socket) behind. The first round may set up what GLib keeps per process.
TEST(PeerConnection, ConnectionsThatCameAndWentLeaveNoDescriptorBehind) {
  const auto openDescriptors = [] {
    // Linux only. The iterator's own descriptor on the directory is counted too, but equally in
    // both measurements, so it cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  // Leaving the lambda destroys the pair, which joins the courier thread, so nothing of a round is
  // still running when descriptors are counted.
  const auto comeAndGo = [] {
    PeerPair pair;
    pair.connect();
    ASSERT_TRUE(pair.waitOpen());
    pair.offerer().connection->close();
    pair.answerer().connection->close();
  };
  comeAndGo();
  const auto afterFirst = openDescriptors();
  // Three rounds make six connections: a single descriptor lost per connection would show as six
  // more than the baseline.
  for (int round = 0; round < 3; ++round) comeAndGo();
  EXPECT_EQ(openDescriptors(), afterFirst);
}

TEST(PeerConnection, ClosingTheChannelClosesItOnBothSides) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  // Only the channel is closed, not the connection, so the offerer has to learn of it from the
  // peer while the connection remains.
  pair.answerer().channel->close();
  {
    std::lock_guard lock(pair.signal().mutex());
    EXPECT_EQ(pair.answerer().closes, 1);
  }
  EXPECT_TRUE(pair.signal().waitFor([&] { return pair.offerer().closes == 1; }));
  EXPECT_FALSE(pair.offerer().channel->isOpen());
}

TEST(PeerConnection, CloseFromInsideACallbackIsSafe) {
  PeerPair pair;
  pair.connect();
  ASSERT_TRUE(pair.waitOpen());
  std::atomic<int> afterClose{0};
  auto* connection = pair.answerer().connection.get();
  // The handler closes the connection that is calling it. close() must therefore not wait for the
  // running callback to finish, or it would wait for itself and the counter would never move.
  pair.answerer().channel->onMessage([&, connection](std::span<const std::byte>, bool) {
    connection->close();
    afterClose++;
  });
  // Results are dropped on purpose: once the answerer has closed, the later sends may fail, and
  // that is no error here.
  for (int i = 0; i < 20; ++i) (void)pair.offerer().channel->sendText("x");
  EXPECT_TRUE(pair.signal().waitFor([&] { return pair.answerer().closes == 1; }));
  // That nothing more arrives can't be waited for as a condition, so the rest of the 20 messages
  // get a fixed time to turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Exactly 1 says two things: close() returned inside the handler, and no further message was
  // delivered after it.
  EXPECT_EQ(afterClose.load(), 1);
}

}  // namespace
}  // namespace tolvar::rtc
