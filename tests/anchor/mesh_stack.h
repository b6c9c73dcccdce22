#pragma once

// The operator's services for anchors under test, as a user's anchor meets
// them: the development API server (with its CA) and a real mosquitto with
// mutual TLS under that CA, on loopback. One public domain "demo".

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "devstack/dev_server.h"
#include "tests/support/mosquitto_broker.h"
#include "tolvar/anchor/anchor.h"

namespace tolvar::anchor::testing {

inline constexpr const char* kMeshToken = "alice-anchor-token-01";

class MeshStack {
 public:
  MeshStack() {
    char pattern[] = "/tmp/tolvar-mesh-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const uint16_t brokerPort = tolvar::testing::freeLoopbackPort();
    devstack::DevServerOptions options;
    options.dbPath = dir_ + "/devserver.db";
    options.port = 0;
    options.seedJson = fmt::format(R"({{
  "users": [{{"email": "alice@example.test", "anchor_tokens": ["{}"]}}],
  "domains": [{{"name": "demo", "region": "local", "public": true, "subnet": "10.77.0.0/24",
               "kelm_id": "kelm-test", "kelm_host": "127.0.0.1", "kelm_port": {}}}]
}})",
                                   kMeshToken, brokerPort);
    auto server = devstack::DevServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
    auto identity = server_->service().ca().issueServer("broker", {"localhost"}, {"127.0.0.1"});
    if (!identity) throw std::runtime_error(identity.error().text());
    broker_ = std::make_unique<tolvar::testing::MosquittoBroker>(
        server_->service().ca().certPem(), tolvar::testing::PemPair{identity->certPem, identity->keyPem},
        brokerPort);
  }
  ~MeshStack() {
    broker_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A started anchor of the domain "demo"; null after a failed start, whose
  // error goes to stderr.
  std::shared_ptr<Anchor> start(const std::string& name, AnchorOptions options, bool portal = false) {
    auto anchor = Anchor::NewAnchor(portal, true, std::move(options));
    auto started = anchor->Start(server_->baseUrl(), kMeshToken, name, "demo", "local");
    if (started) return anchor;
    fmt::print(stderr, "anchor {} did not start: {}\n", name, started.error().text());
    return nullptr;
  }

  devstack::DevServer& server() { return *server_; }

 private:
  std::string dir_;
  std::unique_ptr<devstack::DevServer> server_;
  std::unique_ptr<tolvar::testing::MosquittoBroker> broker_;
};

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

}  // namespace tolvar::anchor::testing
