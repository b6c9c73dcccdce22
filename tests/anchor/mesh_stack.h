#pragma once

// The operator's services for anchors under test, as a user's anchor meets
// them: the development API server (with its CA) and a real mosquitto with
// mutual TLS under that CA, on loopback. One public domain "demo" with two
// portals of the same owner: "gw-pub" exporting 192.168.1.0/24 and
// "gw-two" exporting nothing; and a private domain "hidden" of that owner
// with the portal "gw-hidden".

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devstack/dev_server.h"
#include "tests/support/mosquitto_broker.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/broker/tls_context.h"
#include "tolvar/crypto/domain_key.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor::testing {

inline constexpr const char* kMeshToken = "alice-anchor-token-01";

class MeshStack {
 public:
  MeshStack() {
    char pattern[] = "/tmp/tolvar-mesh-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    devstack::DevServerOptions options;
    options.dbPath = dir_ + "/devserver.db";
    options.port = 0;
    options.seedJson = fmt::format(R"({{
  "users": [{{"email": "alice@example.test", "anchor_tokens": ["{}"]}}],
  "domains": [{{"name": "demo", "region": "local", "public": true, "subnet": "10.77.0.0/24",
               "kelm_id": "kelm-test", "kelm_host": "127.0.0.1", "kelm_port": {}}},
              {{"name": "hidden", "region": "local", "public": false, "subnet": "10.78.0.0/24",
               "kelm_id": "kelm-test", "kelm_host": "127.0.0.1", "kelm_port": {},
               "members": ["alice@example.test"]}}],
  "portals": [{{"name": "gw-pub", "domain": "demo", "region": "local", "owner": "alice@example.test",
               "local_networks": ["192.168.1.0/24"]}},
              {{"name": "gw-two", "domain": "demo", "region": "local", "owner": "alice@example.test",
               "local_networks": []}},
              {{"name": "gw-hidden", "domain": "hidden", "region": "local", "owner": "alice@example.test",
               "local_networks": []}}]
}})",
                                   kMeshToken, brokerPort_.port(), brokerPort_.port());
    auto server = devstack::DevServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
    auto identity = server_->service().ca().issueServer("broker", {"localhost"}, {"127.0.0.1"});
    if (!identity) throw std::runtime_error(identity.error().text());
    broker_ = std::make_unique<tolvar::testing::MosquittoBroker>(
        server_->service().ca().certPem(), tolvar::testing::PemPair{identity->certPem, identity->keyPem},
        brokerPort_.port());
  }
  ~MeshStack() {
    // A pool task of an anchor (a relay discovery waiting out its request)
    // may hold it past the test's last reference: every anchor still alive
    // stops here, while the broker and the log it reports to are still there.
    for (const auto& started : started_) {
      if (auto anchor = started.lock()) anchor->Stop();
    }
    broker_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A started anchor of the domain "demo" (or the private "hidden"); null
  // after a failed start, whose error goes to stderr.
  std::shared_ptr<Anchor> start(const std::string& name, AnchorOptions options, bool portal = false,
                                bool hidden = false) {
    auto anchor = Anchor::NewAnchor(portal, !hidden, std::move(options));
    auto started = anchor->Start(server_->baseUrl(), kMeshToken, name, hidden ? "hidden" : "demo", "local");
    if (started) {
      started_.push_back(anchor);
      return anchor;
    }
    fmt::print(stderr, "anchor {} did not start: {}\n", name, started.error().text());
    return nullptr;
  }

  devstack::DevServer& server() { return *server_; }

  // A bare control plane on the domain's topics under any signature, for
  // tests that play a peer that misbehaves. `domainTopic` is the domain's id
  // (an anchor's domainSignature()).
  std::unique_ptr<broker::ControlPlane> controlPlane(const std::string& signature, const std::string& domainTopic,
                                                     runtime::TaskPool& handlers, runtime::CancelToken ctx) {
    auto identity = server_->service().ca().issueClient(signature);
    auto key = crypto::deriveDomainKey("demo");
    if (!identity || !key) return nullptr;
    auto tls = broker::buildClientTlsContext(
        {server_->service().ca().certPem(), identity->certPem, identity->keyPem, "127.0.0.1"});
    if (!tls) return nullptr;
    broker::ControlPlaneSettings settings;
    settings.anchorName = "fake-" + signature;
    settings.signature = signature;
    settings.domainTopic = domainTopic;
    settings.domainKey.assign(key->begin(), key->end());
    settings.timeout = std::chrono::seconds(2);
    settings.mqtt.host = "127.0.0.1";
    settings.mqtt.port = brokerPort_.port();
    settings.mqtt.tls = std::move(*tls);
    auto plane = broker::ControlPlane::create(std::move(settings), handlers, std::move(ctx));
    if (!plane) return nullptr;
    if (!(*plane)->waitConnected(runtime::Clock::now() + std::chrono::seconds(10))) return nullptr;
    return std::move(*plane);
  }

 private:
  tolvar::testing::ReservedPort brokerPort_;  // named by the seed before the broker starts
  std::string dir_;
  std::unique_ptr<devstack::DevServer> server_;
  std::unique_ptr<tolvar::testing::MosquittoBroker> broker_;
  std::vector<std::weak_ptr<Anchor>> started_;
};

// Anchors under test: requests that give up after two seconds (an answer
// that needs a new peer connection takes a while on a loaded machine under
// sanitizers), no renewal during a test, tethers on the loopback address.
inline AnchorOptions anchorOptions() {
  using namespace std::chrono_literals;
  AnchorOptions options;
  options.timeout = 2s;
  options.heartbeatInterval = 1h;
  options.firstConnectionWait = 10s;
  options.brokerReconnectDelay = 50ms;
  options.handlerThreads = 4;
  options.rtc.localAddresses = {"127.0.0.1"};
  return options;
}

// Waits for a condition that no event announces (a table entry, a gauge),
// looking every few milliseconds until the deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when the condition holds throughout `period`: for what must not
// happen, such as a message that must change nothing (it can only miss a
// fault on a slow machine, never report one that is not there).
inline bool staysFor(const std::function<bool()>& condition, std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    if (!condition()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace tolvar::anchor::testing
