// Anchors coming to life and ending against the development API server and a
// real mosquitto with mutual TLS under the server's CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>

#include "devstack/broker_access.h"
#include "devstack/dev_server.h"
#include "tests/ordell/scripted_server.h"
#include "tests/support/captured_log.h"
#include "tests/support/mosquitto_broker.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/broker/mqtt_client.h"
#include "tolvar/broker/tls_context.h"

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

// Waits for a state that no event announces (a table entry of a peer).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvar-lifecycle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const uint16_t brokerPort = brokerPort_.port();
    devstack::DevServerOptions options;
    options.dbPath = dir_ + "/devserver.db";
    options.port = 0;
    options.seedJson = seed(brokerPort);
    auto server = devstack::DevServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto brokerIdentity = server_->service().ca().issueServer("broker", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(brokerIdentity);
    // The broker holds every client to the development server's access rules.
    broker_ = std::make_unique<testing::MosquittoBroker>(server_->service().ca().certPem(),
                                                         testing::PemPair{brokerIdentity->certPem, brokerIdentity->keyPem},
                                                         brokerPort, devstack::brokerAccessRules());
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

  // The API server's own records, not what the anchor believes.
  bool leaseActive(const std::string& id) {
    std::lock_guard lock(server_->service().mutex());
    auto lease = server_->service().storeLocked().leaseById(id);
    return lease.ok() && *lease && (*lease)->active;
  }
  bool sessionOpen(const std::string& id) {
    std::lock_guard lock(server_->service().mutex());
    auto session = server_->service().storeLocked().sessionById(id);
    return session.ok() && *session && (*session)->open;
  }
  size_t leasedHosts() {
    std::lock_guard lock(server_->service().mutex());
    auto& store = server_->service().storeLocked();
    auto domain = store.findDomain("demo", "local");
    if (!domain.ok() || !*domain) return 0;
    auto hosts = store.activeHosts((*domain)->id);
    return hosts.ok() ? hosts->size() : 0;
  }

  // A stopped anchor holds nothing: every table empty, every gauge zero.
  static void expectNothingHeld(const Anchor& anchor) {
    EXPECT_FALSE(anchor.IsAlive());
    EXPECT_EQ(anchor.tethers().size(), 0u);
    EXPECT_EQ(anchor.dataChans().size(), 0u);
    EXPECT_EQ(anchor.routes().size(), 0u);
    EXPECT_EQ(anchor.egressStreams().size(), 0u);
    EXPECT_EQ(anchor.ingressStreams().size(), 0u);
    if (auto* gauges = anchor.metrics()) {
      for (auto* gauge : gauges->all()) EXPECT_EQ(gauge->value(), 0.0);
    }
  }

  // Lines of the log after the first one that contains `from`.
  std::vector<std::string> linesFrom(const std::string& from) const {
    auto lines = log_.plainLines();
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(from) != std::string::npos; });
    return {it, lines.end()};
  }

  tolvar::testing::CapturedLog log_;
  testing::ReservedPort brokerPort_;  // named by the seed before the broker starts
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
  quiet.rtc.localAddresses = {"127.0.0.1"};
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

  // Something in every table for the stop to end: a route, a tether with
  // its channel and a stream to the portal's network.
  ASSERT_TRUE(client->ARP(portal->signature()));
  ASSERT_TRUE(client->RTC(portal->signature()));
  ASSERT_TRUE(client->Stream("172.16.5.1"));
  EXPECT_EQ(client->routes().size(), 1u);
  EXPECT_EQ(client->tethers().size(), 1u);
  EXPECT_EQ(client->egressStreams().size(), 1u);
  EXPECT_EQ(client->metrics()->numTethers.value(), 1.0);
  const auto lease = client->ipLease();
  const auto session = client->session();
  ASSERT_TRUE(lease && session);
  EXPECT_TRUE(leaseActive(lease->ID));
  EXPECT_TRUE(sessionOpen(session->ID));

  client->Stop();
  expectNothingHeld(*client);
  EXPECT_FALSE(leaseActive(lease->ID));
  EXPECT_FALSE(sessionOpen(session->ID));
  // The portal's side of the tether goes with it.
  EXPECT_TRUE(eventually([&] { return portal->tethers().size() == 0; }));
  // The teardown's own lines, in order, as the daemon's log shows them (the
  // tethers' lines of both anchors fall between them).
  auto teardown = linesFrom("Anchor laptop-1 unregistered handlers from router");
  std::erase_if(teardown, [](const std::string& line) {
    return line.find("Anchor laptop-1 ") == std::string::npos || line.find(" tether to ") != std::string::npos;
  });
  EXPECT_EQ(teardown,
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
  expectNothingHeld(*anchor);
  EXPECT_EQ(leasedHosts(), 0u);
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
  // The broker's own certificate comes from another CA, yet it trusts the
  // development CA's client certificates and would let the anchor in: only
  // the anchor's check of the broker keeps it out.
  testing::TestPki otherCa("Other CA");
  const uint16_t port = broker_->port();
  broker_.reset();
  testing::MosquittoBroker stranger(server_->service().ca().certPem(), otherCa.issueServer({"127.0.0.1"}), port);
  {
    // The same anchor certificate, trusting the other CA, gets in.
    auto probe = Anchor::NewAnchor(false, true, fastOptions());
    probe->setOrdellEndpoint(server_->baseUrl(), kToken);
    auto config = probe->GetAnchorConfig("probe", "demo", "local");
    ASSERT_TRUE(config) << config.error().text();
    auto tls = broker::buildClientTlsContext({otherCa.caPem(), config->CertPEM, config->KeyPEM, "127.0.0.1"});
    ASSERT_TRUE(tls) << tls.error().text();
    auto client = broker::MqttClient::create(broker::MqttClientOptions{.host = "127.0.0.1",
                                                                       .port = port,
                                                                       .clientId = "probe",
                                                                       .tls = std::move(*tls),
                                                                       .reconnectDelay = 50ms},
                                             broker::MqttCallbacks{});
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->waitConnected(runtime::Clock::now() + 10s, {}));
  }

  AnchorOptions options = fastOptions();
  options.firstConnectionWait = 300ms;  // the wait that ends this start
  auto anchor = Anchor::NewAnchor(false, true, options);
  auto s = anchor->Start(server_->baseUrl(), kToken, "laptop-4", "demo", "local");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_TRUE(log_.waitFor("Anchor laptop-4 failed to connect to kelm: "));
  EXPECT_TRUE(log_.contains("certificate verify failed")) << [&] {
    std::string all;
    for (const auto& line : log_.plainLines()) all += line + "\n";
    return all;
  }();

  // The start got as far as a lease and a session: the stop gives both back
  // to the API server.
  const auto lease = anchor->ipLease();
  const auto session = anchor->session();
  ASSERT_TRUE(lease && session);
  EXPECT_TRUE(leaseActive(lease->ID));
  EXPECT_TRUE(sessionOpen(session->ID));
  anchor->Stop();
  expectNothingHeld(*anchor);
  EXPECT_FALSE(leaseActive(lease->ID));
  EXPECT_FALSE(sessionOpen(session->ID));
  EXPECT_EQ(leasedHosts(), 0u);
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

// Between an anchor and the development server: forwards every request, but
// holds session renewals as a test asks, to place them against a stop.
class RenewalGate {
 public:
  enum class Hold {
    none,        // renewals are forwarded
    untilStop,   // a renewal waits until the stop's release arrives, then gets `status`
    forever,     // a renewal waits until the gate goes
    slowOnce,    // the next renewal is forwarded after `delay`
    failing,     // renewals are answered `status` at once, as a server in trouble does
  };

  explicit RenewalGate(int serverPort) : serverPort_(serverPort) {
    server_.answer([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  }
  ~RenewalGate() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  std::string baseUrl() const { return server_.baseUrl(); }

  void hold(Hold hold, int status = 200, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    status_ = status;
    delay_ = delay;
  }
  bool waitForHeldRenewal() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ > 0; });
  }
  // Arrival times of the renewals so far; waits until there are `count`.
  std::vector<runtime::Clock::time_point> renewals(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return renewals_.size() >= count; });
    return renewals_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (req.path.ends_with("/dhcp/release")) {
      stopBegun_ = true;
      changed_.notify_all();
    }
    if (req.path.ends_with("/session/renew")) {
      renewals_.push_back(runtime::Clock::now());
      changed_.notify_all();
      const Hold hold = std::exchange(hold_, hold_ == Hold::slowOnce ? Hold::none : hold_);
      if (hold == Hold::untilStop || hold == Hold::forever) {
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || (hold == Hold::untilStop && stopBegun_); });
        res.status = status_;
        res.set_content("{}", "application/json");
        return;
      }
      if (hold == Hold::failing) {
        res.status = status_;
        return;
      }
      if (hold == Hold::slowOnce) {
        // The renewal's slowness is what this test is about.
        changed_.wait_for(lock, delay_, [&] { return closing_; });
      }
    }
    lock.unlock();
    forward(req, res);
  }

  void forward(const httplib::Request& req, httplib::Response& res) const {
    httplib::Client client("127.0.0.1", serverPort_);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "Accept"}) {
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    }
    auto answer = req.method == "GET" ? client.Get(req.target, headers)
                                      : client.Post(req.target, headers, req.body, "application/json");
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
  }

  const int serverPort_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Hold hold_ = Hold::none;
  int status_ = 200;
  std::chrono::milliseconds delay_{};
  int held_ = 0;
  bool stopBegun_ = false;
  bool closing_ = false;
  std::vector<runtime::Clock::time_point> renewals_;
  // Last: it goes first, after the destructor has let every held request go.
  testing::ScriptedServer server_;
};

// Runs `work` and waits for it; a hang ends the test process, since the
// stuck thread could never be joined.
bool finishesWithin(std::chrono::seconds bound, const char* what, std::function<void()> work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(bound) == std::future_status::ready) return true;
  std::fprintf(stderr, "%s did not finish within %lld s: hung\n", what, static_cast<long long>(bound.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

TEST_F(LifecycleTest, AStopAndARenewalAnswered403DuringItBothEnd) {
  RenewalGate gate(server_->port());
  auto anchor = Anchor::NewAnchor(false, true, fastOptions());
  ASSERT_TRUE(anchor->Start(gate.baseUrl(), kToken, "laptop-6", "demo", "local"));
  // The session is logged out just as the owner stops: the heartbeat's
  // renewal is refused while the stop runs, and it must not wait for the
  // stop that is joining it.
  gate.hold(RenewalGate::Hold::untilStop, 403);
  ASSERT_TRUE(gate.waitForHeldRenewal());
  EXPECT_TRUE(finishesWithin(20s, "Stop", [&] { anchor->Stop(); }));
  EXPECT_TRUE(log_.contains("Anchor laptop-6 failed to renew session: session expired"));
  EXPECT_FALSE(anchor->IsAlive());
}

TEST_F(LifecycleTest, AStopAbandonsARenewalInFlight) {
  RenewalGate gate(server_->port());
  AnchorOptions options = fastOptions();
  // Without cancellation the stop would wait for these.
  options.http.totalTimeout = 120s;
  options.http.lowSpeedTime = 120s;
  auto anchor = Anchor::NewAnchor(false, true, options);
  ASSERT_TRUE(anchor->Start(gate.baseUrl(), kToken, "laptop-7", "demo", "local"));
  gate.hold(RenewalGate::Hold::forever);
  ASSERT_TRUE(gate.waitForHeldRenewal());
  const auto before = runtime::Clock::now();
  EXPECT_TRUE(finishesWithin(20s, "Stop", [&] { anchor->Stop(); }));
  // libcurl looks at the cancellation about once a second.
  EXPECT_LT(runtime::Clock::now() - before, 5s);
  EXPECT_TRUE(log_.contains("Anchor laptop-7 stopped"));
}

TEST_F(LifecycleTest, ASlowRenewalIsNotFollowedByABurst) {
  RenewalGate gate(server_->port());
  AnchorOptions options = fastOptions();
  options.heartbeatInterval = 200ms;
  gate.hold(RenewalGate::Hold::slowOnce, 200, 1000ms);
  auto anchor = Anchor::NewAnchor(false, true, options);
  ASSERT_TRUE(anchor->Start(gate.baseUrl(), kToken, "laptop-8", "demo", "local"));
  // The first renewal takes five intervals; the ticks it missed are dropped.
  const auto times = gate.renewals(4);
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 100ms) << "renewal " << i << " came right after the one before";
  }
  anchor->Stop();
}

// A renewal that got no answer is tried again soon, not an interval later:
// an API server back from an outage hears from the anchor at once.
TEST_F(LifecycleTest, AFailedRenewalIsRetriedSoonAndASuccessfulOneRestoresTheInterval) {
  RenewalGate gate(server_->port());
  AnchorOptions options = fastOptions();
  options.heartbeatInterval = 3s;
  options.heartbeatRetryDelay = 20ms;
  gate.hold(RenewalGate::Hold::failing, 503);
  auto anchor = Anchor::NewAnchor(false, true, options);
  ASSERT_TRUE(anchor->Start(gate.baseUrl(), kToken, "laptop-10", "demo", "local"));
  auto times = gate.renewals(4);
  ASSERT_GE(times.size(), 4u);
  gate.hold(RenewalGate::Hold::none);
  // Three retries after the first failure, each well within one interval.
  EXPECT_LT(times[3] - times[0], 2s);
  EXPECT_TRUE(log_.contains("Anchor laptop-10 failed to renew session"));
  times = gate.renewals(6);
  ASSERT_GE(times.size(), 6u);
  // The first renewal that went through puts the interval back.
  EXPECT_GE(times[5] - times[4], 2s);
  EXPECT_TRUE(anchor->IsAlive());
  anchor->Stop();
}

TEST_F(LifecycleTest, TheBrokerLetsAnAnchorSubscribeToItsOwnTopicsOnly) {
  auto anchor = Anchor::NewAnchor(false, true, fastOptions());
  anchor->setOrdellEndpoint(server_->baseUrl(), kToken);
  auto config = anchor->GetAnchorConfig("laptop-9", "demo", "local");
  ASSERT_TRUE(config) << config.error().text();
  auto tls = broker::buildClientTlsContext({config->CAPEM, config->CertPEM, config->KeyPEM, config->KelmHost});
  ASSERT_TRUE(tls) << tls.error().text();
  const std::string signature = "0b9f5e1c-2a8d-4c3e-9f70-1d2e3f405162";
  const std::string otherDomain = "6f1d2c3b-4a59-4e87-9a6b-5c4d3e2f1a0b";

  std::mutex mutex;
  std::condition_variable received;
  std::vector<std::string> topics;
  broker::MqttCallbacks callbacks;
  callbacks.onMessage = [&](broker::MqttMessage&& m) {
    std::lock_guard lock(mutex);
    topics.push_back(m.topic);
    received.notify_all();
  };
  auto client = broker::MqttClient::create(
      broker::MqttClientOptions{.host = config->KelmHost,
                                .port = static_cast<uint16_t>(config->KelmPort),
                                .clientId = signature,
                                .tls = std::move(*tls),
                                .reconnectDelay = 50ms},
      std::move(callbacks));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->waitConnected(runtime::Clock::now() + 10s, {}));
  const auto subscribe = [&](const std::string& topic) {
    return (*client)->subscribe({topic}, 1, runtime::Clock::now() + 10s, {});
  };
  EXPECT_TRUE(subscribe(signature));
  EXPECT_TRUE(subscribe(config->DomainID));
  // The broker may grant these (mosquitto checks reading at delivery), but
  // delivers nothing the client may not read.
  (void)subscribe(otherDomain);
  (void)subscribe("#");
  // Another client of the same domain publishes (our own publishes never
  // come back to us).
  auto senderTls = broker::buildClientTlsContext({config->CAPEM, config->CertPEM, config->KeyPEM, config->KelmHost});
  ASSERT_TRUE(senderTls) << senderTls.error().text();
  auto sender = broker::MqttClient::create(
      broker::MqttClientOptions{.host = config->KelmHost,
                                .port = static_cast<uint16_t>(config->KelmPort),
                                .clientId = signature + "-sender",
                                .tls = std::move(*senderTls),
                                .reconnectDelay = 50ms},
      broker::MqttCallbacks{});
  ASSERT_TRUE(sender);
  ASSERT_TRUE((*sender)->waitConnected(runtime::Clock::now() + 10s, {}));
  ASSERT_TRUE((*sender)->publish(otherDomain, "not for us", {}));
  ASSERT_TRUE((*sender)->publish(signature, "ours", {}));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(received.wait_for(lock, 10s, [&] { return !topics.empty(); }));
  EXPECT_EQ(topics.front(), signature);
  EXPECT_EQ(std::count(topics.begin(), topics.end(), otherDomain), 0);
}

}  // namespace
}  // namespace tolvar::anchor
