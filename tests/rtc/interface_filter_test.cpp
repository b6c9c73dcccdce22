// The interface filter: an interface whose name contains "tolvar" in any
// letter case never appears in local candidates. Proven with real interfaces
// in a network namespace of the test's own.

#include <gtest/gtest.h>

#include "network_namespace.h"
#include "peer_pair.h"
#include "tolvar/rtc/local_addresses.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using testing::NetworkNamespace;

// Matching is by substring, not whole name: "xTolVarY" has letters on both sides and is still
// excluded, while "tolva" is one letter short and stays.
TEST(InterfaceFilter, MatchesTheWordInAnyLetterCase) {
  struct Case {
    const char* name;
    bool excluded;
  } cases[] = {{"tolvar", true},  {"TOLVAR0", true}, {"xTolVarY", true}, {"eth0", false},
               {"tolva", false},  {"lo", false},     {"tun-TOLvar", true}};
  for (const auto& c : cases) EXPECT_EQ(interfaceExcluded(c.name, "tolvar"), c.excluded) << c.name;
  EXPECT_FALSE(interfaceExcluded("tolvar", ""));
}

TEST(InterfaceFilter, KeepsOtherAddressesAndSkipsLoopbackAndLinkLocal) {
  // The two flags mark loopback and link-local, in that order; eth0 is listed twice, once with an
  // address to keep and once with one to skip.
  std::vector<InterfaceAddress> all{{"lo", "127.0.0.1", true, false},
                                    {"eth0", "192.0.2.1", false, false},
                                    {"eth0", "fe80::1", false, true},
                                    {"Tolvar", "10.0.0.1", false, false},
                                    {"wlan0", "2001:db8::1", false, false}};
  EXPECT_EQ(gatherableAddresses(all, "tolvar", false), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(gatherableAddresses(all, "tolvar", true),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.1", "2001:db8::1"}));
}

TEST(InterfaceFilter, ExcludedInterfacesNeverGiveCandidates) {
  if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for a network namespace";
  NetworkNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Two excluded names in mixed case and one ordinary pair.
  ASSERT_TRUE(ns.ip({"link", "add", "TolVar-a", "type", "veth", "peer", "name", "xTOLVARb"}));
  ASSERT_TRUE(ns.ip({"link", "add", "plain-a", "type", "veth", "peer", "name", "plain-b"}));
  // The excluded names get 10.78 addresses and the ordinary one 10.79, so the address in a
  // candidate tells which interface it came from.
  ASSERT_TRUE(ns.ip({"addr", "add", "10.78.0.1/24", "dev", "TolVar-a"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.78.1.1/24", "dev", "xTOLVARb"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.79.0.1/24", "dev", "plain-a"}));
  // Both ends must be up: a veth end has no carrier while its peer is down.
  for (const char* name : {"TolVar-a", "xTOLVARb", "plain-a", "plain-b"}) {
    ASSERT_TRUE(ns.ip({"link", "set", name, "up"}));
  }

  Configuration configuration;  // the defaults: exclude "tolvar", no loopback
  testing::PeerPair pair(configuration, configuration);
  pair.connect();
  ASSERT_TRUE(pair.waitOpen()) << "the ordinary interface must still connect";
  // An open channel does not prove that gathering is over, and a check made now could miss a later
  // candidate.
  ASSERT_TRUE(pair.signal().waitFor([&] { return pair.offerer().gatheringDone && pair.answerer().gatheringDone; }));
  std::lock_guard lock(pair.signal().mutex());
  bool sawPlain = false;
  for (auto* peer : {&pair.offerer(), &pair.answerer()}) {
    for (const auto& candidate : peer->candidates) {
      EXPECT_EQ(candidate.find(" 10.78."), std::string::npos) << candidate;
      EXPECT_EQ(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
      if (candidate.find(" 10.79.0.1 ") != std::string::npos) sawPlain = true;
    }
  }
  // Without this the checks above would also pass on empty candidate lists.
  EXPECT_TRUE(sawPlain);
}

}  // namespace
}  // namespace tolvar::rtc
