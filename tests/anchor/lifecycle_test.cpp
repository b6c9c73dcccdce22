// Anchors coming to life and ending against the development API server and a
// real mosquitto with mutual TLS under the server's CA.
#include <gtest/gtest.h>

#include <filesystem>

#include "devstack/dev_server.h"
#include "tests/support/captured_log.h"
#include "tests/support/mosquitto_broker.h"
#include "tolvar/anchor/anchor.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "alice-anchor-token-01";

std::string seed(uint16_t brokerPort) {
  return fmt::format(R"({{
  "users": [{{"email": "alice@example.test", "anchor_tokens": ["{}"]}}],
  "domains": [{{"name": "demo", "region": "local", "public": true, "subnet": "10.77.0.0/24",
               "kelm_id": "kelm-test", "kelm_host": "127.0.0.1", "kelm_port": {}}}],
  "portals": [{{"name": "gw-pub", "domain": "demo", "region": "local", "owner": "alice@example.test",
               "local_networks": ["172.16.5.0/24"]}}]
}})",
                     kToken, brokerPort);
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvar-lifecycle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const uint16_t brokerPort = testing::freeLoopbackPort();
    devstack::DevServerOptions options;
    options.dbPath = dir_ + "/devserver.db";
    options.port = 0;
    options.seedJson = seed(brokerPort);
    auto server = devstack::DevServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto brokerIdentity = server_->service().ca().issueServer("broker", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(brokerIdentity);
    broker_ = std::make_unique<testing::MosquittoBroker>(server_->service().ca().certPem(),
                                                         testing::PemPair{brokerIdentity->certPem, brokerIdentity->keyPem},
                                                         brokerPort);
  }

  void TearDown() override {
    broker_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  static AnchorOptions fastOptions() {
    AnchorOptions options;
    options.timeout = 2s;
    options.heartbeatInterval = 50ms;
    options.firstConnectionWait = 10s;
    options.brokerReconnectDelay = 50ms;
    options.handlerThreads = 2;
    return options;
  }

  std::shared_ptr<Anchor> started(bool portal, const std::string& name, AnchorOptions options = fastOptions()) {
    auto anchor = Anchor::NewAnchor(portal, true, options);
    auto s = anchor->Start(server_->baseUrl(), kToken, name, "demo", "local");
    EXPECT_TRUE(s) << s.error().text();
    return anchor;
  }

  // Lines of the log after the first one that contains `from`.
  std::vector<std::string> linesFrom(const std::string& from) const {
    auto lines = log_.plainLines();
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(from) != std::string::npos; });
    return {it, lines.end()};
  }

  tolvar::testing::CapturedLog log_;
  std::string dir_;
  std::unique_ptr<devstack::DevServer> server_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
};

Result<CmdResponse> command(Anchor& from, const Anchor& to, MessageType type, const std::string& subnet,
                            const std::string& userId) {
  CmdLocalNetwork body;
  body.set_subnet(subnet);
  body.set_user_id(userId);
  auto reply = from.TransmitMsg(to.signature(), type, body.SerializeAsString());
  if (!reply) return std::move(reply).error();
  auto opened = from.ParseMsg(*reply);
  if (!opened) return std::move(opened).error();
  CmdResponse response;
  response.ParseFromString(opened->body);
  if (opened->header.type() == CMD_NACK) return Error("nack: " + response.response());
  return response;
}

TEST_F(LifecycleTest, TwoAnchorsStartTalkThroughTheBrokerAndStop) {
  // No renewal may fall between the teardown's steps here.
  AnchorOptions quiet = fastOptions();
  quiet.heartbeatInterval = 1h;
  auto client = started(false, "laptop-1", quiet);
  auto portal = started(true, "gw-pub", quiet);
  EXPECT_TRUE(portal->localNetworks().find("172.16.5.0"));
  for (const char* line : {"Anchor laptop-1 fetched config, anchor ID: ", "Anchor laptop-1 created signature: ",
                           "Anchor laptop-1 leased IP address: 10.77.0.", "Anchor laptop-1 logged in to portal",
                           "Anchor laptop-1 subscribed to control plane"}) {
    EXPECT_TRUE(log_.waitFor(line)) << line;
  }

  // The operator's command, from the owner and from somebody else.
  auto added = command(*client, *portal, CMD_ADD_LOCAL_NETWORK, "10.9.0.0/24", portal->GetUID());
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->response(), "Successfully added local network 10.9.0.0/24");
  EXPECT_TRUE(portal->localNetworks().find("10.9.0.0"));

  auto refused = command(*client, *portal, CMD_REMOVE_LOCAL_NETWORK, "10.9.0.0/24", "mallory");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "nack: invalid user id");
  EXPECT_TRUE(log_.contains("Anchor gw-pub received remove local network command with invalid user id: mallory"));
  EXPECT_TRUE(portal->localNetworks().find("10.9.0.0"));

  auto removed = command(*client, *portal, CMD_REMOVE_LOCAL_NETWORK, "10.9.0.0/24", portal->GetUID());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->response(), "Successfully removed local network 10.9.0.0/24");

  auto bad = command(*client, *portal, CMD_ADD_LOCAL_NETWORK, "not a network", portal->GetUID());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nack: failed to add local network");

  client->Stop();
  EXPECT_FALSE(client->IsAlive());
  EXPECT_EQ(linesFrom("Anchor laptop-1 unregistered handlers from router"),
            (std::vector<std::string>{
                "INFO      Anchor laptop-1 unregistered handlers from router",
                "INFO      Anchor laptop-1 disconnected from kelm",
                "INFO      Anchor laptop-1 disconnected from ordell",
                "INFO      Anchor laptop-1 cleared routes",
                "INFO      Anchor laptop-1 cleared egress streams",
                "INFO      Anchor laptop-1 cleared ingress streams",
                "INFO      Anchor laptop-1 closed tethers",
                "INFO      Anchor laptop-1 stopped egressers",
                "INFO      Anchor laptop-1 stopped",
            }));
  const size_t before = log_.lines().size();
  client->Stop();  // the second call does nothing and logs nothing
  EXPECT_EQ(log_.lines().size(), before);

  // The stopped anchor's requests fail; the portal goes on.
  EXPECT_FALSE(command(*client, *portal, CMD_ADD_LOCAL_NETWORK, "10.10.0.0/24", portal->GetUID()));
  portal->Stop();
}

TEST_F(LifecycleTest, StopAfterAStartThatFailedAtTheConfiguration) {
  auto anchor = Anchor::NewAnchor(false, true, fastOptions());
  auto s = anchor->Start(server_->baseUrl(), "wrong-token-0000000000", "laptop-2", "demo", "local");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("401: ")) << s.error().text();
  anchor->Stop();
  EXPECT_FALSE(anchor->IsAlive());
  EXPECT_EQ(linesFrom("Failed to fetch anchor config"),
            (std::vector<std::string>{
                "ERROR     Failed to fetch anchor config: " + s.error().text(),
                "INFO      Anchor  disconnected from ordell",
                "INFO      Anchor  cleared routes",
                "INFO      Anchor  cleared egress streams",
                "INFO      Anchor  cleared ingress streams",
                "INFO      Anchor  closed tethers",
                "INFO      Anchor  stopped egressers",
                "INFO      Anchor  stopped",
            }));
}

TEST_F(LifecycleTest, ARenewalAnswered403StopsTheAnchorFromItsHeartbeat) {
  auto anchor = started(false, "laptop-3");
  ASSERT_TRUE(log_.waitFor("Anchor laptop-3 subscribed to control plane"));
  // The session ends behind the anchor's back (as after an expiry).
  ASSERT_TRUE(anchor->Logout());
  ASSERT_TRUE(log_.waitFor("Anchor laptop-3 stopped"));
  EXPECT_TRUE(log_.waitFor("Anchor laptop-3 failed to renew session: session expired"));
  EXPECT_FALSE(anchor->IsAlive());
  anchor->Stop();  // the owner's stop later: nothing more happens
}

TEST_F(LifecycleTest, ABrokerOfAnotherCaIsNeverReachedAndTheStartEndsInTime) {
  testing::TestPki otherCa("Other CA");
  const uint16_t port = broker_->port();
  broker_.reset();
  testing::MosquittoBroker stranger(otherCa.caPem(), otherCa.issueServer({"127.0.0.1"}), port);
  AnchorOptions options = fastOptions();
  options.firstConnectionWait = 300ms;
  auto anchor = Anchor::NewAnchor(false, true, options);
  auto s = anchor->Start(server_->baseUrl(), kToken, "laptop-4", "demo", "local");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_TRUE(log_.contains("Anchor laptop-4 failed to connect to kelm: "));
  anchor->Stop();
}

TEST_F(LifecycleTest, ACancelledStartEndsItsWaitAtOnce) {
  broker_.reset();  // nothing to connect to: the start would wait
  std::stop_source cancel;
  auto anchor = Anchor::NewAnchor(false, true, fastOptions());
  std::thread stopper([&] {
    log_.waitFor("Anchor laptop-5 logged in to portal");
    cancel.request_stop();
  });
  auto s = anchor->Start(server_->baseUrl(), kToken, "laptop-5", "demo", "local", cancel.get_token());
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context canceled");
  anchor->Stop();
}

}  // namespace
}  // namespace tolvar::anchor
