/*
 * Checks one anchor by itself, with no broker and no peers: its defaults, its overlay address, the
 * decision about which addresses it serves, its local-network table and the queue that Read
 * drains. Tests that need no owner or name use a bare anchor, whose empty name leaves two spaces
 * in the expected messages. The others go through configuredAnchor, which loads a name and an
 * owner from a scripted API answer first. Addresses and networks are set before routability is
 * asked, because the answer depends on both.
 */
#include <gtest/gtest.h>

#include <array>

#include "tests/ordell/scripted_server.h"
#include "tests/support/captured_log.h"
#include "tolvar/anchor/anchor.h"

namespace tolvar::anchor {
namespace {

using testing::CapturedLog;

// An anchor whose configuration names `owner` as its user, fetched from a
// scripted server as a real start would.
std::shared_ptr<Anchor> configuredAnchor(bool portal, const std::string& owner) {
  // The server lives only until this helper returns, so the configuration has to be fetched in
  // here. The owner is pasted into the JSON unescaped and must therefore hold no quote or
  // backslash.
  testing::ScriptedServer server;
  server.answer(200, R"({"id":"a1","name":"node1","user_id":")" + owner + R"("})");
  auto anchor = Anchor::NewAnchor(portal, true);
  anchor->setOrdellEndpoint(server.baseUrl(), "token");
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns a pointer.
  EXPECT_TRUE(anchor->GetAnchorConfig("node1", "demo", "eu").ok());
  return anchor;
}

TEST(Anchor, NewAnchorHasItsDefaults) {
  auto anchor = Anchor::NewAnchor(false, true);
  EXPECT_FALSE(anchor->portal());
  EXPECT_TRUE(anchor->isPublic());
  EXPECT_EQ(anchor->timeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(anchor->cacheTime(), std::chrono::milliseconds(15000));
  EXPECT_EQ(anchor->inboundQueue().capacity(), 1'000'000u);
  EXPECT_EQ(anchor->outboundQueue().capacity(), 1'000'000u);
  EXPECT_EQ(anchor->inboundQueue().size(), 0u);
  // Fatal, because the next line dereferences the configuration; the lease below is guarded the
  // same way.
  ASSERT_TRUE(anchor->config());
  EXPECT_EQ(anchor->config()->ID, "");
  ASSERT_TRUE(anchor->ipLease());  // an empty lease record, not none
  EXPECT_EQ(anchor->ipLease()->ID, "");
  EXPECT_FALSE(anchor->session());
  EXPECT_FALSE(anchor->ip());
  EXPECT_FALSE(anchor->subnet());
  EXPECT_TRUE(anchor->IsAlive());
  EXPECT_FALSE(anchor->Ctx().cancelled());
}

TEST(Anchor, GetCIDROnANewAnchorFails) {
  auto anchor = Anchor::NewAnchor(false, false);
  auto cidr = anchor->GetCIDR();
  ASSERT_FALSE(cidr.ok());
  EXPECT_EQ(cidr.error().text(), "Anchor  has no IP address set");
}

TEST(Anchor, SetCIDRKeepsTheAddressAndPrefix) {
  CapturedLog log;
  auto anchor = Anchor::NewAnchor(false, false);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"10.1.2.3/8", "10.1.2.3/8"},
               {"10.0.0.7/16", "10.0.0.7/16"},
               {"10.0.0.7/32", "10.0.0.7/32"},
               {"0.0.0.0/0", "0.0.0.0/0"},
               {"fd00:0:0::7/64", "fd00::7/64"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(anchor->setCIDR(c.in).ok()) << c.in;
    EXPECT_EQ(*anchor->GetCIDR(), c.out);
  }
  EXPECT_TRUE(log.contains("Anchor  set IP: 10.1.2.3/8"));
}

TEST(Anchor, SetCIDRWithBadTextLeavesAddressAndSubnet) {
  CapturedLog log;
  auto anchor = Anchor::NewAnchor(false, false);
  // A good address goes in first, so that a failed call which cleared or half replaced it would
  // show in GetCIDR.
  ASSERT_TRUE(anchor->setCIDR("10.1.2.3/8").ok());
  // Beyond missing parts, these cover prefixes one past the limit (33 for IPv4, 129 for IPv6),
  // leading zeros in prefix and octet, trailing text and an IPv6 zone.
  for (const char* bad : {"", "10.1.2.3", "10.1.2.3/", "10.1.2.3/33", "10.1.2.3/08", "10.1.2.3/-1", "300.1.2.3/8",
                          "010.1.2.3/8", "10.1.2.3/8x", "fd00::1/129", "fe80::1%eth0/64", "x/8", "/8"}) {
    auto status = anchor->setCIDR(bad);
    EXPECT_FALSE(status.ok()) << bad;
    EXPECT_EQ(*anchor->GetCIDR(), "10.1.2.3/8") << bad;
  }
  EXPECT_TRUE(log.contains("ERROR"));
  EXPECT_TRUE(log.contains("Anchor  failed to parse IP: invalid CIDR address: 10.1.2.3/33"));
}

TEST(Anchor, IsRoutableByRoleOwnerAndAddress) {
  struct Case {
    bool portal;
    const char* ip;
    const char* uid;
    bool routable;
  } cases[] = {
      // Its own overlay address: anyone, either role, also in mapped form.
      {false, "10.0.0.7", "someone", true},
      {true, "10.0.0.7", "", true},
      {false, "::ffff:10.0.0.7", "x", true},
      // A local network: only a portal, only for its owner.
      {true, "192.168.1.77", "owner", true},
      {true, "::ffff:192.168.1.77", "owner", true},
      {true, "192.168.1.77", "stranger", false},
      {true, "192.168.1.77", "OWNER", false},
      {false, "192.168.1.77", "owner", false},
      {true, "192.168.2.1", "owner", false},
      {true, "10.0.0.8", "owner", false},
      // Not an address at all.
      {true, "not-an-ip", "owner", false},
      {true, "", "owner", false},
      {true, "192.168.1.77/24", "owner", false},
  };
  auto portal = configuredAnchor(true, "owner");
  auto client = configuredAnchor(false, "owner");
  for (auto& anchor : {portal, client}) {
    ASSERT_TRUE(anchor->setCIDR("10.0.0.7/16").ok());
    ASSERT_TRUE(anchor->AddLocalNetwork("192.168.1.0/24").ok());
  }
  for (const auto& c : cases) {
    auto& anchor = c.portal ? portal : client;
    EXPECT_EQ(anchor->isRoutable(c.ip, c.uid), c.routable) << c.ip << " " << c.uid << " portal=" << c.portal;
  }
}

TEST(Anchor, LocalNetworksAreKeyedByTheAddressAsReceived) {
  CapturedLog log;
  auto anchor = configuredAnchor(true, "owner");
  ASSERT_TRUE(anchor->AddLocalNetwork("192.168.1.0/24").ok());
  anchor->RemoveLocalNetwork("192.168.1.77/24");  // a different key: nothing removed
  EXPECT_TRUE(anchor->isRoutable("192.168.1.9", "owner"));
  EXPECT_TRUE(anchor->localNetworks().contains("192.168.1.0"));
  EXPECT_TRUE(log.contains("Anchor node1 added local network: 192.168.1.0/24"));
  EXPECT_TRUE(log.contains("Anchor node1 removed local network: 192.168.1.0/24"));

  ASSERT_TRUE(anchor->AddLocalNetwork("192.168.1.5/24").ok());
  EXPECT_EQ(anchor->localNetworks().size(), 2u);
  anchor->RemoveLocalNetwork("192.168.1.0/24");
  anchor->RemoveLocalNetwork("192.168.1.5/24");
  EXPECT_TRUE(anchor->localNetworks().empty());
  EXPECT_FALSE(anchor->isRoutable("192.168.1.9", "owner"));

  EXPECT_FALSE(anchor->AddLocalNetwork("192.168.1.0").ok());
  // The call hands back no status here, so the log is where its failure is observed.
  anchor->RemoveLocalNetwork("nonsense");
  EXPECT_TRUE(log.contains("Anchor node1 failed to parse local network: invalid CIDR address: nonsense"));
}

TEST(Anchor, ReadTakesOnlyWhatIsWaiting) {
  auto anchor = Anchor::NewAnchor(false, false);
  std::array<Packet, 4> bufs;
  EXPECT_EQ(anchor->Read(bufs, 4), 0u);

  const uint8_t* firstBuffer = nullptr;
  for (uint8_t i = 1; i <= 3; ++i) {
    // Every byte of a packet holds its number, so the first byte tells which packet came out.
    Packet packet(20, i);
    if (i == 1) firstBuffer = packet.data();
    ASSERT_TRUE(anchor->inboundQueue().tryPush(std::move(packet)));
  }
  EXPECT_EQ(anchor->Read(bufs, 1), 1u);
  EXPECT_EQ(bufs[0].data(), firstBuffer);  // the packet's own buffer, not a copy
  EXPECT_EQ(anchor->inboundQueue().size(), 2u);
  EXPECT_EQ(anchor->Read(std::span<Packet>(bufs).first(1), 8), 1u);  // bounded by the slots too
  // Eight are asked for and four slots are free, but only the third packet is left; Read returns
  // at once with what there is.
  EXPECT_EQ(anchor->Read(bufs, 8), 1u);
  EXPECT_EQ(bufs[0][0], 3);
}

}  // namespace
}  // namespace tolvar::anchor
