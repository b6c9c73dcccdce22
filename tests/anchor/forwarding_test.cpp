// Packets through the mesh between real anchors (a real mosquitto, the
// development API server, tethers over loopback): the dispatcher and its
// egressers, local delivery, relays, the updates a receiver sends back, and
// what a stop leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/egresser.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/uuid.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::staysFor;

// A source no anchor of the test domain has.
const netip::Address kSomeSource = *netip::Address::parse("192.0.2.1");

// An IPv4 packet to `dst` carrying a sequence number.
Packet ipv4To(const netip::Address& dst, uint32_t seq, size_t size = 64, const netip::Address& src = kSomeSource) {
  Packet packet(size);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  packet[8] = 64;
  packet[9] = 17;
  std::copy_n(src.bytes16().begin() + 12, 4, packet.begin() + 12);
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return packet;
}

uint32_t seqOf(const Packet& packet) {
  return uint32_t{packet[20]} << 24 | uint32_t{packet[21]} << 16 | uint32_t{packet[22]} << 8 | packet[23];
}

netip::Address addressOf(const std::string& text) { return *netip::Address::parse(text); }

void send(Anchor& from, Packet packet) {
  ASSERT_TRUE(from.outboundQueue().tryPush(std::move(packet)));
}

// Moves what the anchor received to `into` (packets numbered below
// `fromSeq` are left out: stragglers of an earlier step); true once it holds
// `count`.
bool receive(Anchor& anchor, std::vector<Packet>& into, size_t count, std::chrono::milliseconds timeout = 15s,
             uint32_t fromSeq = 0) {
  return eventually(
      [&] {
        std::vector<Packet> batch(256);
        const size_t got = anchor.Read(batch, batch.size());
        for (size_t i = 0; i < got; ++i) {
          if (seqOf(batch[i]) >= fromSeq) into.push_back(std::move(batch[i]));
        }
        return into.size() >= count;
      },
      timeout);
}

// Sends to `to`'s overlay address, one packet every few milliseconds, until
// one arrives.
bool firstDelivery(Anchor& from, Anchor& to, const std::string& dstIP) {
  uint32_t seq = 0;
  return eventually([&] {
    (void)from.outboundQueue().tryPush(ipv4To(addressOf(dstIP), seq++));
    std::this_thread::sleep_for(5ms);
    std::vector<Packet> batch(64);
    return to.Read(batch, batch.size()) > 0;
  }, 20s);
}

std::shared_ptr<rtc::DataChannel> openChannel(Anchor& from, const Anchor& to) {
  auto tether = from.RTC(to.signature());
  if (!tether) return nullptr;
  std::shared_ptr<rtc::DataChannel> channel;
  eventually([&] {
    channel = (*tether)->dc();
    return channel && channel->isOpen();
  });
  return channel && channel->isOpen() ? channel : nullptr;
}

template <typename V>
std::shared_ptr<V> entry(const Anchor::Table<V>& table, const std::string& key) {
  auto found = table.find(key);
  return found ? *found : nullptr;
}

size_t countLines(const tolvar::testing::CapturedLog& log, std::string_view text) {
  size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
}

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override { log::logger().setMinimumLevel(log::Level::Debug); }
  void TearDown() override {
    log::logger().setMinimumLevel(log::Level::Info);
    // What the anchors said, for the reader of a failure.
    if (HasFailure()) {
      for (const auto& line : log_.plainLines()) fmt::print(stderr, "{}\n", line);
    }
  }

  tolvar::testing::CapturedLog log_;
  testing::MeshStack stack_;
};

// The first packet to a new peer waits for its tether to open (a dropped
// one costs the connection that sent it a retransmission), then every
// packet arrives in order on the path it made.
TEST_F(ForwardingTest, TheFirstPacketWaitsForItsTetherToOpenThenEveryPacketArrivesInOrder) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  const std::string bIP = b->ip()->toString();

  send(*a, ipv4To(addressOf(bIP), 7, 100));
  std::vector<Packet> first;
  ASSERT_TRUE(receive(*b, first, 1, 15s, 7));
  EXPECT_EQ(seqOf(first[0]), 7u);
  EXPECT_EQ(a->droppedPackets(), 0u);
  EXPECT_FALSE(log_.contains("should have a open data channel"));
  auto stream = entry(a->egressStreams(), bIP);
  auto route = entry(a->routes(), b->signature());
  auto tether = entry(a->tethers(), b->signature());
  ASSERT_TRUE(stream && route && tether);

  constexpr uint32_t kFirst = 1'000'000;
  constexpr uint32_t kCount = 500;
  for (uint32_t seq = kFirst; seq < kFirst + kCount; ++seq) send(*a, ipv4To(addressOf(bIP), seq, 1200));
  std::vector<Packet> got;
  ASSERT_TRUE(receive(*b, got, kCount, 15s, kFirst));
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seqOf(got[i]), kFirst + i) << "at " << i;
  EXPECT_EQ(got[0].size(), 1200u);
  EXPECT_EQ(entry(a->egressStreams(), bIP), stream);
  EXPECT_EQ(entry(a->routes(), b->signature()), route);
  EXPECT_EQ(entry(a->tethers(), b->signature()), tether);
  EXPECT_EQ(a->egressers().countFor(bIP), 1u);
}

// A pump sends from its own thread: packets that come while their path is
// discovered queue behind the first, and once it is there they go straight
// onto the channel; across the switch, and within each batch, they keep
// their order and none is lost.
TEST_F(ForwardingTest, PacketsSentFromThePumpsThreadKeepTheirOrderFromDiscoveryToTheDirectPath) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  const auto bAddress = *b->ip();

  constexpr uint32_t kBatches = 40;
  constexpr uint32_t kPerBatch = 20;
  uint32_t seq = 0;
  std::vector<Packet> got;
  // Paced so that the first batches meet the discovery and the last ones
  // an open channel; the egresser's queue holds them all meanwhile.
  for (uint32_t batch = 0; batch < kBatches; ++batch) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < kPerBatch; ++i) packets.push_back(ipv4To(bAddress, seq++, 1000));
    ASSERT_TRUE(a->sendOutbound(packets));
    std::this_thread::sleep_for(10ms);
    if (batch == kBatches / 2) {
      ASSERT_TRUE(receive(*b, got, 1));
    }
  }
  ASSERT_TRUE(receive(*b, got, kBatches * kPerBatch));
  ASSERT_EQ(got.size(), kBatches * kPerBatch);
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(seqOf(got[i]), i) << "at " << i;
  EXPECT_EQ(a->droppedPackets(), 0u);
  EXPECT_EQ(a->egressers().countFor(bAddress.toString()), 1u);
  EXPECT_EQ(a->outboundQueue().size(), 0u);
}

// A peer whose tether ended may be gone for good (a portal restarted under a
// new signature): nothing that names it stays behind to send the next
// packets into a discovery nobody answers.
TEST_F(ForwardingTest, WhenATetherEndsTheStreamsAndRoutesOfItsPeerEndWithIt) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  const std::string bIP = b->ip()->toString();
  ASSERT_TRUE(firstDelivery(*a, *b, bIP));
  ASSERT_TRUE(entry(a->egressStreams(), bIP));
  ASSERT_TRUE(entry(a->routes(), b->signature()));
  auto fromA = [&] {
    return b->ingressStreams().findFirst(
        [&](const std::string&, const auto& stream) { return stream->peerSignature() == a->signature(); });
  };
  ASSERT_TRUE(fromA());

  auto tether = entry(a->tethers(), b->signature());
  ASSERT_TRUE(tether);
  tether->triggerTimeout();
  EXPECT_FALSE(entry(a->egressStreams(), bIP));
  EXPECT_FALSE(entry(a->routes(), b->signature()));
  // The far side's tether ends with the channel, and its streams with it.
  EXPECT_TRUE(eventually([&] { return !b->tethers().contains(a->signature()) && !fromA(); }));
}

TEST_F(ForwardingTest, OutboundPacketsThatDoNotParseOrReachNobodyAreDroppedWithoutARequest) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  ASSERT_TRUE(a);
  send(*a, Packet(40, 0x50));
  send(*a, Packet(10, 0x45));
  send(*a, Packet());
  for (const char* nobody : {"224.0.0.251", "255.255.255.255", "169.254.1.1", "0.0.0.0"}) {
    send(*a, ipv4To(addressOf(nobody), 0));
  }
  EXPECT_TRUE(log_.waitFor("Anchor laptop-a failed to parse IP header, unknown IP version"));
  EXPECT_TRUE(log_.waitFor("Anchor laptop-a failed to parse IP header: header too short: 10 bytes"));
  EXPECT_TRUE(eventually([&] { return a->drops().count(DropReason::unservable) == 4; }));
  EXPECT_EQ(a->drops().count(DropReason::malformedHeader), 2u);
  EXPECT_EQ(a->egressers().idleSize(), 0u);
  EXPECT_FALSE(log_.contains("is creating egress stream"));
}

TEST_F(ForwardingTest, UnknownOrUndecryptableStreamsAreReportedToTheSenderOncePerInterval) {
  auto options = testing::anchorOptions();
  options.updateInterval = 1h;
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", options);
  ASSERT_TRUE(a && b);
  auto channel = openChannel(*a, *b);
  ASSERT_TRUE(channel);

  // A flood of frames for a stream that b does not hold: one error line,
  // one update.
  const std::string unknown = "5f1c2a3b-0d4e-4f60-8a7b-9c0d1e2f3a4b";
  for (int i = 0; i < 50; ++i) {
    auto frame = buildDataFrame(b->signature(), unknown, 60);
    ASSERT_TRUE(channel->send(std::move(frame.bytes)));
  }
  const std::string update = "received stream update for unknown stream: " + unknown;
  ASSERT_TRUE(log_.waitFor(update));
  EXPECT_TRUE(staysFor([&] { return countLines(log_, update) == 1; }, 300ms));
  EXPECT_EQ(countLines(log_, fmt::format("tether to {} has no ingress stream for {}", a->signature(), unknown)), 1u);

  // Frames under a stream's identifier that do not open: the sender is told,
  // and its egress stream goes, so that its next packet agrees a new key.
  auto stream = a->Stream(b->ip()->toString());
  ASSERT_TRUE(stream);
  for (int i = 0; i < 20; ++i) {
    auto frame = buildDataFrame(b->signature(), (*stream)->streamID(), 60);
    ASSERT_TRUE(channel->send(std::move(frame.bytes)));
  }
  EXPECT_TRUE(eventually([&] { return !a->egressStreams().contains(b->ip()->toString()); }));
  EXPECT_EQ(countLines(log_, "Anchor laptop-b failed to decrypt data"), 1u);
}

TEST_F(ForwardingTest, AStreamDeliversOnlyPacketsForTheAddressItServes) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  auto channel = openChannel(*a, *b);
  ASSERT_TRUE(channel);
  auto stream = a->Stream(b->ip()->toString());
  ASSERT_TRUE(stream);
  auto sealedFrame = [&](const Packet& packet) {
    auto frame = buildDataFrame(b->signature(), (*stream)->streamID(), crypto::PacketSealer::sealedSize(packet.size()));
    EXPECT_TRUE((*stream)->seal(packet, frame.sealed));
    return std::move(frame.bytes);
  };

  ASSERT_TRUE(channel->send(sealedFrame(ipv4To(addressOf("10.77.0.250"), 1))));
  ASSERT_TRUE(channel->send(sealedFrame(ipv4To(addressOf("192.168.1.10"), 2))));
  ASSERT_TRUE(channel->send(sealedFrame(ipv4To(*b->ip(), 3))));
  std::vector<Packet> got;
  ASSERT_TRUE(receive(*b, got, 1));
  EXPECT_TRUE(staysFor([&] { return !receive(*b, got, 2, 0ms); }, 200ms));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seqOf(got[0]), 3u);
  EXPECT_TRUE(log_.contains(fmt::format("it is not addressed to {}", b->ip()->toString())));
}

TEST_F(ForwardingTest, PacketsFromSourcesNoPeerSendsFromAreDropped) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  auto channel = openChannel(*a, *b);
  ASSERT_TRUE(channel);
  auto stream = a->Stream(b->ip()->toString());
  ASSERT_TRUE(stream);
  auto sealedFrame = [&](const Packet& packet) {
    auto frame = buildDataFrame(b->signature(), (*stream)->streamID(), crypto::PacketSealer::sealedSize(packet.size()));
    EXPECT_TRUE((*stream)->seal(packet, frame.sealed));
    return std::move(frame.bytes);
  };
  uint32_t seq = 0;
  for (const std::string& forged : {b->ip()->toString(), std::string("127.0.0.1"), std::string("224.0.0.1"),
                                    std::string("255.255.255.255"), std::string("0.0.0.0"),
                                    std::string("10.77.0.255")}) {
    ASSERT_TRUE(channel->send(sealedFrame(ipv4To(*b->ip(), seq++, 64, addressOf(forged)))));
  }
  // One line per peer and interval says so.
  EXPECT_TRUE(log_.waitFor(fmt::format("its source {} cannot be a peer's", b->ip()->toString())));
  EXPECT_TRUE(eventually([&] { return b->droppedPackets() == seq; }));
  // Frames of one channel are handled in order: the honest packet comes
  // after every forged one.
  ASSERT_TRUE(channel->send(sealedFrame(ipv4To(*b->ip(), 100, 64, *a->ip()))));
  std::vector<Packet> got;
  ASSERT_TRUE(receive(*b, got, 1));
  EXPECT_TRUE(staysFor([&] { return !receive(*b, got, 2, 0ms); }, 200ms));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seqOf(got[0]), 100u);
}

// A member that floods an anchor with frames for destinations nobody has:
// its discoveries are few and apart from the anchor's own, whose first
// packet to a new peer arrives as it would without the flood.
TEST_F(ForwardingTest, AFloodOfFramesForNobodyNeverHoldsUpTheAnchorsOwnFirstPacket) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto m = stack_.start("member-m", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  auto c = stack_.start("laptop-c", testing::anchorOptions());
  ASSERT_TRUE(a && m && b && c);
  auto channel = openChannel(*m, *a);
  ASSERT_TRUE(channel);
  const std::string nobody = *crypto::uuidV4();
  struct Case {
    std::string what;
    std::function<std::string(int)> dst;
    Anchor* peer;
    size_t maxDiscoveries;
  };
  const std::vector<Case> cases = {
      {"a new destination in every frame", [](int) { return *crypto::uuidV4(); }, b.get(),
       RelayDiscoverySettings{}.perPeer},
      {"one destination in every frame", [&](int) { return nobody; }, c.get(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> dsts;
    for (int i = 0; i < 400; ++i) {
      dsts.push_back(c.dst(i));
      ASSERT_TRUE(channel->send(std::move(buildDataFrame(dsts.back(), *crypto::uuidV4(), 40).bytes)));
    }
    ASSERT_TRUE(firstDelivery(*a, *c.peer, c.peer->ip()->toString()));
    std::sort(dsts.begin(), dsts.end());
    dsts.erase(std::unique(dsts.begin(), dsts.end()), dsts.end());
    size_t discoveries = 0;
    for (const auto& dst : dsts) {
      const size_t lines = countLines(log_, "Anchor laptop-a is discovering next hop to " + dst);
      if (lines == 0) continue;
      discoveries += lines;
      // The next case starts once these have found nobody, so that they
      // do not count against it.
      EXPECT_TRUE(log_.waitFor("Anchor laptop-a failed to find route for " + dst, 20s));
    }
    EXPECT_LE(discoveries, c.maxDiscoveries);
    EXPECT_GE(discoveries, 1u);
  }
  EXPECT_GT(a->droppedPackets(), 0u);
}

// A member that sends frames under identifiers of its choosing, as long as
// it likes and as many as it likes: the anchor holds no more of them than
// its bounds, and another peer's updates still go out.
TEST_F(ForwardingTest, AFloodOfUnknownStreamIdentifiersLeavesOtherPeersTheirUpdates) {
  std::atomic<size_t> fromM{0};
  std::string mSignature;
  std::mutex mutex;
  auto options = testing::anchorOptions();
  options.updateInterval = 1h;
  options.onDataFrame = [&](const std::string& peer, std::span<const std::byte>) {
    std::lock_guard lock(mutex);
    if (peer == mSignature) ++fromM;
  };
  auto b = stack_.start("laptop-b", options);
  auto m = stack_.start("member-m", testing::anchorOptions());
  auto h = stack_.start("laptop-h", testing::anchorOptions());
  ASSERT_TRUE(b && m && h);
  {
    std::lock_guard lock(mutex);
    mSignature = m->signature();
  }
  auto flood = openChannel(*m, *b);
  ASSERT_TRUE(flood);
  size_t sent = 0;
  const std::string longId(2000, 'x');
  for (int i = 0; i < 2100; ++i) {
    ASSERT_TRUE(flood->send(std::move(buildDataFrame(b->signature(), std::to_string(i) + longId, 40).bytes)));
    ASSERT_TRUE(flood->send(std::move(buildDataFrame(b->signature(), *crypto::uuidV4(), 40).bytes)));
    sent += 2;
    // Paced below the channel's send buffer.
    if (i % 200 == 199) {
      ASSERT_TRUE(eventually([&] { return fromM.load() >= sent; }, 30s));
    }
  }
  ASSERT_TRUE(eventually([&] { return fromM.load() >= sent; }, 30s));
  // No long identifier was echoed, and the flooder was told of a bounded
  // number of unknown streams.
  EXPECT_FALSE(log_.contains(longId.substr(0, 100)));
  EXPECT_LE(countLines(log_, "Anchor member-m received stream update for unknown stream"),
            UpdateLimiterBounds{}.maxKeysPerOwner);

  auto honest = openChannel(*h, *b);
  ASSERT_TRUE(honest);
  const std::string unknown = *crypto::uuidV4();
  ASSERT_TRUE(honest->send(std::move(buildDataFrame(b->signature(), unknown, 40).bytes)));
  EXPECT_TRUE(log_.waitFor("Anchor laptop-h received stream update for unknown stream: " + unknown));
  const std::string nowhere = *crypto::uuidV4();
  ASSERT_TRUE(honest->send(std::move(buildDataFrame(nowhere, unknown, 40).bytes)));
  EXPECT_TRUE(log_.waitFor("Anchor laptop-h received ARP update for unknown destination: " + nowhere));
}

TEST_F(ForwardingTest, ARelayCarriesFramesOnAndToldTheSenderWhenItCannot) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto r = stack_.start("relay-r", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && r && b);
  const std::string bIP = b->ip()->toString();

  // a's way to b goes through r, as when r answers a's ARP request as a
  // relay: r has a route to b and an open channel to it.
  ASSERT_TRUE(r->ARP(b->signature()));
  ASSERT_TRUE(openChannel(*r, *b));
  ASSERT_TRUE(a->addRoute(b->signature(), r->signature()));
  ASSERT_TRUE(firstDelivery(*a, *b, bIP));
  EXPECT_TRUE(a->tethers().contains(r->signature()));
  EXPECT_FALSE(a->tethers().contains(b->signature()));
  EXPECT_TRUE(log_.contains(fmt::format("Anchor relay-r relayed data to {}", b->signature())));
  for (uint32_t seq = 0; seq < 100; ++seq) send(*a, ipv4To(*b->ip(), seq));
  std::vector<Packet> got;
  EXPECT_TRUE(receive(*b, got, 100));

  // Frames r cannot carry on: it withdraws itself as a's next hop for that
  // destination, so a's route through r goes.
  auto channel = entry(a->tethers(), r->signature())->dc();
  ASSERT_TRUE(r->addRoute("back-to-a", a->signature()));
  struct Case {
    std::string dst;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no-such-anchor", "Anchor relay-r failed to find route for no-such-anchor"},
      {"back-to-a", fmt::format("Anchor relay-r failed to relay data to {}: the route leads back", a->signature())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    ASSERT_TRUE(a->addRoute(c.dst, r->signature()));
    ASSERT_TRUE(channel->send(std::move(buildDataFrame(c.dst, "any", 40).bytes)));
    EXPECT_TRUE(log_.waitFor(c.line));
    EXPECT_TRUE(eventually([&] { return !a->routes().contains(c.dst); }));
  }
  EXPECT_TRUE(a->routes().contains(b->signature()));
}

TEST_F(ForwardingTest, ABacklogForADestinationInDiscoverySpillsIntoASecondEgresserAndTheStopCountsIt) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  ASSERT_TRUE(a);
  // Nobody serves this address: the first egresser waits for its stream
  // request to time out while the packets pile up.
  const auto nowhere = addressOf("203.0.113.7");
  for (uint32_t seq = 0; seq < 1500; ++seq) send(*a, ipv4To(nowhere, seq));
  ASSERT_TRUE(eventually([&] { return a->egressers().countFor("203.0.113.7") == 2; }));
  EXPECT_EQ(a->egressers().busySize(), 1u);
  EXPECT_TRUE(eventually([&] { return countLines(log_, "Anchor laptop-a created egresser to 203.0.113.7") == 2; }));

  // The busy one still holds the backlog that spilled (less what its
  // discovery has taken since).
  const size_t backlog = a->egressers().busy().at(0)->queued();
  EXPECT_GT(backlog, Egresser::kQueueCapacity - 10);
  a->Stop();
  EXPECT_TRUE(log_.contains("Anchor laptop-a egresser has "));
  EXPECT_TRUE(log_.contains(" packets in the queue but was terminated"));
  EXPECT_TRUE(log_.contains("Anchor laptop-a stopped egressers"));
  EXPECT_EQ(a->egressers().idleSize() + a->egressers().busySize(), 0u);
  EXPECT_EQ(a->egressers().countFor("203.0.113.7"), 0u);
  EXPECT_TRUE(a->routes().empty() && a->egressStreams().empty() && a->tethers().empty());
}

TEST_F(ForwardingTest, AFullSendBufferDropsPacketsAndExpiresNothing) {
  // b's rtc loop stalls inside its frame observer while `stall` holds, so
  // that nothing a sends is acknowledged and a's send buffer fills.
  std::mutex mutex;
  std::condition_variable released;
  bool stall = false;
  auto options = testing::anchorOptions();
  options.onDataFrame = [&](const std::string&, std::span<const std::byte>) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 20s, [&] { return !stall; });
  };
  // A small send buffer fills in a few hundred packets, long before the
  // stalled peer's ICE consent runs out.
  auto senderOptions = testing::anchorOptions();
  senderOptions.rtc.maxBufferedBytes = 256 * 1024;
  auto a = stack_.start("laptop-a", senderOptions);
  auto b = stack_.start("laptop-b", options);
  ASSERT_TRUE(a && b);
  const std::string bIP = b->ip()->toString();
  ASSERT_TRUE(firstDelivery(*a, *b, bIP));
  auto stream = entry(a->egressStreams(), bIP);
  auto route = entry(a->routes(), b->signature());
  auto tether = entry(a->tethers(), b->signature());
  ASSERT_TRUE(stream && route && tether);

  {
    std::lock_guard lock(mutex);
    stall = true;
  }
  // Paced below the egresser's queue, so that only the send buffer drops.
  uint32_t seq = 0;
  const bool full = eventually([&] {
    for (int i = 0; i < 200; ++i) send(*a, ipv4To(*b->ip(), seq++, 1400));
    eventually([&] { return a->outboundQueue().size() == 0 && a->egressers().idle().at(0)->queued() == 0; });
    return log_.contains("failed to transfer data: data channel send buffer is full");
  }, 60s);
  {
    std::lock_guard lock(mutex);
    stall = false;
  }
  released.notify_all();
  ASSERT_TRUE(full);
  EXPECT_GT(a->droppedPackets(), 0u);
  EXPECT_EQ(entry(a->egressStreams(), bIP), stream);
  EXPECT_EQ(entry(a->routes(), b->signature()), route);
  EXPECT_EQ(entry(a->tethers(), b->signature()), tether);
  EXPECT_TRUE(firstDelivery(*a, *b, bIP));
}

}  // namespace
}  // namespace tolvar::anchor
