// The anchor's status snapshot in a mesh of real anchors (a real mosquitto,
// the development API server, tethers over loopback, and through a real
// coturn for the relayed path): identity, tethers with their path and
// traffic, routes, streams, gauges and drop counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/coturn.h"
#include "tolvar/anchor/status.h"
#include "tolvar/anchor/tether.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Builds a minimal IPv4 packet for the overlay: version and header length, total length in network
// order (200 becomes 0x00, 0xC8), TTL 64 and protocol 17, which is UDP. The size must be at least
// 24, because seq is written at bytes 20 to 23, right after the 20-byte header.
Packet udpTo(const netip::Address& dst, uint32_t seq, size_t size = 200) {
  Packet packet(size);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  packet[8] = 64;
  packet[9] = 17;
  const auto src = *netip::Address::parse("192.0.2.1");
  // bytes16() holds an IPv4 address in its last four bytes, so the copy starts at offset 12. The
  // destination must therefore be IPv4; of an IPv6 one only the tail would be copied.
  std::copy_n(src.bytes16().begin() + 12, 4, packet.begin() + 12);
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  // Big-endian, high byte first: seq 258 gives 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) packet[20 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return packet;
}

// Sends `count` packets from `from` to `to` and waits until `to` has them.
bool carry(Anchor& from, Anchor& to, size_t count) {
  const auto dst = *to.ip();
  // Lives outside the polling lambda so that the count adds up over polls; one Read returns at
  // most 256 packets, so 2000 need at least eight.
  size_t received = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!from.outboundQueue().tryPush(udpTo(dst, static_cast<uint32_t>(i)))) return false;
  }
  return eventually(
      [&] {
        std::vector<Packet> batch(256);
        // Packets are only counted here; their order and content are not compared.
        received += to.Read(batch, batch.size());
        return received >= count;
      },
      20s);
}

// The pointer leads into the caller's snapshot, so that snapshot must be a named variable that
// outlives it. Passing a->status() directly would leave it dangling.
const TetherStatus* tetherTo(const AnchorStatus& status, const std::string& peer) {
  auto found = std::ranges::find(status.tethers, peer, &TetherStatus::peerSignature);
  return found == status.tethers.end() ? nullptr : &*found;
}

// Gives 0 for a reason that is not listed as well as for one that never occurred; a test that
// cares about the difference has to look at the list itself.
uint64_t dropped(const AnchorStatus& status, std::string_view reason) {
  auto found = std::ranges::find(status.drops, reason, &DropStatus::reason);
  return found == status.drops.end() ? 0 : found->count;
}

// A missing gauge gives -1, so a misspelt name cannot pass for a gauge that stands at 0.
double gauge(const AnchorStatus& status, std::string_view name) {
  auto found = std::ranges::find(status.gauges, name, &GaugeStatus::name);
  return found == status.gauges.end() ? -1 : found->value;
}

class StatusTest : public ::testing::Test {
 protected:
  testing::MeshStack stack_;
};

TEST_F(StatusTest, ADirectTetherShowsItsPairRoundTripAndTheTrafficBothWays) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(carry(*a, *b, 50));

  // One snapshot taken after all 50 packets arrived; the later checks on `own` read this copy and
  // do not see traffic that follows.
  const AnchorStatus own = a->status();
  EXPECT_EQ(own.name, "laptop-a");
  EXPECT_EQ(own.signature, a->signature());
  EXPECT_EQ(own.overlayAddress, *a->GetCIDR());
  EXPECT_EQ(own.domain, "demo");
  EXPECT_EQ(own.region, "local");
  EXPECT_FALSE(own.portal);
  EXPECT_TRUE(own.brokerConnected);
  EXPECT_LE(own.brokerSince, std::chrono::system_clock::now());

  const TetherStatus* toB = tetherTo(own, b->signature());
  ASSERT_TRUE(toB);
  EXPECT_TRUE(toB->channelOpen);
  EXPECT_TRUE(toB->iceState == "connected" || toB->iceState == "completed") << toB->iceState;
  ASSERT_TRUE(toB->pair);
  EXPECT_FALSE(toB->pair->relayed());
  EXPECT_EQ(toB->pair->localType, "host");
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the port
  // open.
  EXPECT_EQ(toB->pair->localAddress.rfind("127.0.0.1 port ", 0), 0u) << toB->pair->localAddress;
  EXPECT_EQ(toB->pair->remoteAddress.rfind("127.0.0.1 port ", 0), 0u) << toB->pair->remoteAddress;
  EXPECT_GE(toB->framesOut, 50u);
  // Strictly more than the 10000 bytes of the packets themselves, since they travel sealed and
  // framed.
  EXPECT_GT(toB->bytesOut, 50u * 200);

  // What one side sent is what the other received, frame for frame.
  ASSERT_TRUE(eventually([&] {
    // The two snapshots are taken one after the other, so a frame in between can make them differ;
    // polling repeats the pair until the counters agree.
    const auto fromB = b->status();
    const auto fromA = a->status();
    const TetherStatus* toA = tetherTo(fromB, a->signature());
    const TetherStatus* sent = tetherTo(fromA, b->signature());
    return toA && sent && toA->framesIn == sent->framesOut && toA->bytesIn == sent->bytesOut &&
           toA->sinceLastFrame.has_value();
  }));
  // SCTP has measured its round trip once its data was acknowledged.
  EXPECT_TRUE(eventually([&] {
    const auto now = a->status();
    const TetherStatus* t = tetherTo(now, b->signature());
    return t && t->roundTrip.has_value() && *t->roundTrip < 10s;
  }));

  ASSERT_EQ(own.routes.size(), 1u);
  EXPECT_EQ(own.routes[0].destination, b->signature());
  // On a direct path the next hop is the destination itself; the relay test below shows the other
  // case.
  EXPECT_EQ(own.routes[0].nextHop, b->signature());
  ASSERT_EQ(own.streams.size(), 1u);
  EXPECT_EQ(own.streams[0].address, b->ip()->toString());
  EXPECT_TRUE(own.streams[0].requester);
  EXPECT_GE(own.streams[0].packets, 50u);
  const auto far = b->status();
  ASSERT_EQ(far.streams.size(), 1u);
  EXPECT_FALSE(far.streams[0].requester);
  EXPECT_EQ(far.streams[0].peerSignature, a->signature());
  // Exact, because b received all 50 packets and a sent no others on this stream.
  EXPECT_EQ(far.streams[0].packets, 50u);
  EXPECT_EQ(gauge(own, "tethers"), 1);
  EXPECT_EQ(gauge(own, "num_data_links"), 1);
  EXPECT_EQ(gauge(own, "egress_stream_table_size"), 1);
  EXPECT_EQ(own.droppedTotal, 0u);
}

TEST_F(StatusTest, DropsAreCountedByReason) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  ASSERT_TRUE(a);
  const auto multicast = *netip::Address::parse("224.0.0.251");
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(a->outboundQueue().tryPush(udpTo(multicast, i)));
  // Ten bytes that begin with 0x45 announce a 20-byte IPv4 header and end before it does.
  ASSERT_TRUE(a->outboundQueue().tryPush(Packet(10, 0x45)));
  // Packets are judged after the push has returned, so the test waits for the total: three
  // multicast packets and one malformed one.
  ASSERT_TRUE(eventually([&] { return a->status().droppedTotal == 4; }));
  const auto status = a->status();
  EXPECT_EQ(dropped(status, "unservable_destination"), 3u);
  EXPECT_EQ(dropped(status, "malformed_header"), 1u);
  EXPECT_EQ(dropped(status, "send_buffer_full"), 0u);
  // Every reason is listed, counted or not, each name once.
  std::vector<std::string> names;
  for (const auto& d : status.drops) names.push_back(d.reason);
  // adjacent_find sees only neighbours, so duplicates must first be sorted together.
  std::ranges::sort(names);
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  EXPECT_EQ(names.size(), kDropReasonCount);
}

// A relay in the middle: the sender's route names the relay as next hop,
// and the relay counts the frames it passed on to the destination.
TEST_F(StatusTest, ARelaysTethersAndRoutesShowTheWayFramesTake) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto r = stack_.start("relay-r", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && r && b);
  // As when r answers a's ARP request as a relay: r has a route to b and an
  // open channel to it.
  ASSERT_TRUE(r->ARP(b->signature()));
  auto toBTether = r->RTC(b->signature());
  ASSERT_TRUE(toBTether);
  // RTC can return before the channel is there or open, so both are polled; the null check must
  // come first.
  ASSERT_TRUE(eventually([&] { return (*toBTether)->dc() && (*toBTether)->dc()->isOpen(); }));
  // The route has to be in place before the first packet, so that a sends frames for b by way of
  // r.
  ASSERT_TRUE(a->addRoute(b->signature(), r->signature()));
  ASSERT_TRUE(carry(*a, *b, 20));

  const auto own = a->status();
  auto route = std::ranges::find(own.routes, b->signature(), &RouteStatus::destination);
  ASSERT_NE(route, own.routes.end());
  EXPECT_EQ(route->nextHop, r->signature());
  EXPECT_TRUE(tetherTo(own, r->signature()));
  // Without a tether from a to b, the 20 packets can only have arrived through the relay.
  EXPECT_FALSE(tetherTo(own, b->signature()));

  const auto relay = r->status();
  const TetherStatus* fromA = tetherTo(relay, a->signature());
  const TetherStatus* toB = tetherTo(relay, b->signature());
  ASSERT_TRUE(fromA && toB);
  EXPECT_GE(fromA->framesIn, 20u);
  EXPECT_GE(toB->framesOut, 20u);
  // The stream joins a and b end to end; r passes its frames on without holding a stream of its
  // own.
  EXPECT_TRUE(relay.streams.empty());
}

// Status read over and over while packets flow: every packet still arrives.
TEST_F(StatusTest, ReadingStatusWhilePacketsFlowLosesNone) {
  auto a = stack_.start("laptop-a", testing::anchorOptions());
  auto b = stack_.start("laptop-b", testing::anchorOptions());
  ASSERT_TRUE(a && b);
  // One packet first sets up the tether and the stream, so the 2000 below flow while the reader is
  // running.
  ASSERT_TRUE(carry(*a, *b, 1));
  std::atomic<bool> done{false};
  // Not atomic: only the reader writes it, and the test looks at it after join.
  size_t reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      (void)a->status();
      (void)b->status();
      ++reads;
    }
  });
  // Kept in a variable instead of asserted here: a failing ASSERT would return with the thread
  // still joinable, and its destructor would end the process.
  const bool carried = carry(*a, *b, 2000);
  // Must come before join, or the reader would loop on and join would never return.
  done = true;
  reader.join();
  EXPECT_TRUE(carried);
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(a->status().droppedTotal, 0u);
}

TEST_F(StatusTest, ATetherThroughTurnShowsAsRelayed) {
  if (access(tolvar::testing::kTurnServer, X_OK) != 0) GTEST_SKIP() << "needs coturn";
  tolvar::testing::Coturn coturn;
  ASSERT_TRUE(coturn.ready());
  auto options = testing::anchorOptions();
  options.rtc.iceServers = {{coturn.url(), tolvar::testing::Coturn::kUser, tolvar::testing::Coturn::kPassword}};
  // On loopback a direct pair would work too; this leaves only relayed candidates, on both anchors
  // since they share the options.
  options.rtc.relayOnly = true;
  auto a = stack_.start("laptop-a", options);
  auto b = stack_.start("laptop-b", options);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(carry(*a, *b, 10));
  const auto relayedStatus = a->status();
  const TetherStatus* toB = tetherTo(relayedStatus, b->signature());
  // The pair is optional, so it is checked before the lines below dereference it.
  ASSERT_TRUE(toB && toB->pair);
  EXPECT_TRUE(toB->pair->relayed());
  EXPECT_EQ(toB->pair->localType, "relay");
  EXPECT_GE(toB->framesOut, 10u);
}

}  // namespace
}  // namespace tolvar::anchor
