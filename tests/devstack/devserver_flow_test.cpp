// Anchors against a freshly started devserver over HTTP on loopback.

#include <thread>

#include "tests/devstack/devserver_fixture.h"
#include "tests/support/captured_log.h"

namespace tolvar::devstack::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(DevServerTest, ClientAnchorCompletesItsWholeSession) {
  tolvar::testing::CapturedLog log;
  auto anchor = newAnchor(false, true);
  auto config = anchor->GetAnchorConfig("5b0c0f9e-0000-4000-8000-000000000001", "demo", "local");
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->Domain, "demo");
  EXPECT_EQ(config->Region, "local");
  EXPECT_EQ(config->Subnet, "10.77.0.0/29");
  EXPECT_EQ(config->KelmHost, "localhost");
  EXPECT_EQ(config->KelmPort, 8883);
  EXPECT_TRUE(config->CAPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(config->CertPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(config->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----"));

  auto lease = anchor->LeaseIP();
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  EXPECT_EQ(lease->CIDR, "10.77.0.1/29");
  EXPECT_EQ(*anchor->GetCIDR(), "10.77.0.1/29");
  ASSERT_TRUE(anchor->Login().ok());
  auto first = anchor->session();
  ASSERT_TRUE(anchor->renewSession().ok());
  EXPECT_EQ(anchor->session()->ID, first->ID);
  EXPECT_NE(anchor->session(), first);  // replaced by the renewal's record
  ASSERT_TRUE(anchor->ReleaseIP().ok());
  ASSERT_TRUE(anchor->Logout().ok());
  EXPECT_TRUE(anchor->IsAlive());
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kAliceToken), std::string::npos);
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(DevServerTest, PortalFetchesItsLocalNetworksInBothDomainKinds) {
  struct Case {
    bool isPublic;
    const char *name, *domain, *region;
    std::vector<std::string> subnets;
  } cases[] = {{false, "gw1", "corp", "eu", {"192.168.50.0/24", "192.168.51.0/24"}},
               {true, "gw-pub", "demo", "local", {"172.16.5.0/24"}}};
  for (const auto& c : cases) {
    auto portal = newAnchor(true, c.isPublic);
    auto config = portal->GetAnchorConfig(c.name, c.domain, c.region);
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto networks = portal->FetchLocalNetworks();
    ASSERT_TRUE(networks.ok()) << networks.error().text();
    std::vector<std::string> subnets;
    for (const auto& n : *networks) {
      EXPECT_EQ(n.PortalID, config->ID);
      subnets.push_back(n.Subnet);
    }
    EXPECT_EQ(subnets, c.subnets);
    ASSERT_TRUE(portal->LeaseIP().ok());
    ASSERT_TRUE(portal->Login().ok());
    ASSERT_TRUE(portal->renewSession().ok());
  }
  auto corp = newAnchor(true, false);
  ASSERT_TRUE(corp->GetAnchorConfig("gw1", "corp", "eu").ok());
  EXPECT_EQ(corp->config()->KelmID, "kelm-eu");
  EXPECT_EQ(corp->config()->KelmPort, 8884);
}

TEST_F(DevServerTest, LeasesAreUniqueAndReusedAfterRelease) {
  std::vector<std::shared_ptr<anchor::Anchor>> anchors;
  std::vector<std::string> cidrs;
  for (int i = 0; i < 6; ++i) {  // a /29 holds six hosts
    anchors.push_back(newAnchor(false, true));
    ASSERT_TRUE(anchors.back()->GetAnchorConfig("node" + std::to_string(i), "demo", "local").ok());
    auto lease = anchors.back()->LeaseIP();
    ASSERT_TRUE(lease.ok()) << lease.error().text();
    cidrs.push_back(lease->CIDR);
  }
  EXPECT_EQ(cidrs.front(), "10.77.0.1/29");
  EXPECT_EQ(cidrs.back(), "10.77.0.6/29");
  // Asking again for the same anchor gives its address again.
  EXPECT_EQ(anchors[2]->LeaseIP()->CIDR, "10.77.0.3/29");

  auto late = newAnchor(false, true);
  ASSERT_TRUE(late->GetAnchorConfig("late", "demo", "local").ok());
  auto exhausted = late->LeaseIP();
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().text(), "503: address pool exhausted");

  ASSERT_TRUE(anchors[3]->ReleaseIP().ok());
  EXPECT_EQ(late->LeaseIP()->CIDR, "10.77.0.4/29");
}

TEST_F(DevServerTest, SilentSessionExpiresAndFreesItsLease) {
  // The sessions' clock moves only when the test moves it: the expiry is
  // exact, however slow the machine.
  server_.reset();
  sessionTtl_ = 30s;
  sessionClock_ = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  startServer();
  auto anchor = newAnchor(false, true);
  ASSERT_TRUE(anchor->GetAnchorConfig("killed", "demo", "local").ok());
  ASSERT_TRUE(anchor->LeaseIP().ok());
  ASSERT_TRUE(anchor->Login().ok());
  // A renewal in time keeps it, and each one starts the full time again.
  for (int i = 0; i < 2; ++i) {
    *sessionClock_ += 29'999;
    ASSERT_TRUE(anchor->renewSession().ok()) << "renewal " << i;
  }

  int stops = 0;
  anchor->setStopFunction([&] { ++stops; });
  *sessionClock_ += 30'001;
  auto renewed = anchor->renewSession();
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().text(), "session expired");
  EXPECT_EQ(stops, 1);

  auto next = newAnchor(false, true, kBobToken);
  ASSERT_TRUE(next->GetAnchorConfig("next", "demo", "local").ok());
  EXPECT_EQ(next->LeaseIP()->CIDR, "10.77.0.1/29");  // the dead anchor's address
}

TEST_F(DevServerTest, RenewalAfterLogoutIs403) {
  auto anchor = newAnchor(false, true);
  ASSERT_TRUE(anchor->GetAnchorConfig("a", "demo", "local").ok());
  ASSERT_TRUE(anchor->LeaseIP().ok());
  ASSERT_TRUE(anchor->Login().ok());
  ASSERT_TRUE(anchor->Logout().ok());
  ASSERT_TRUE(anchor->Logout().ok());  // closing a closed session is no error
  anchor->setStopFunction([] {});
  EXPECT_EQ(anchor->renewSession().error().text(), "session expired");
}

}  // namespace
}  // namespace tolvar::devstack::testing
