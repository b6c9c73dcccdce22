#pragma once

// A devserver started in-process on a free loopback port with a seeded
// store in a fresh temporary directory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "devstack/dev_server.h"
#include "tolvar/anchor/anchor.h"

namespace tolvar::devstack::testing {

inline constexpr const char* kAliceUserToken = "alice-user-token-0001";
inline constexpr const char* kAliceToken = "alice-anchor-token-01";
inline constexpr const char* kBobToken = "bob-anchor-token-0001";

inline constexpr const char* kSeed = R"({
  "users": [
    {"email": "alice@example.test", "user_tokens": ["alice-user-token-0001"], "anchor_tokens": ["alice-anchor-token-01"],
     "password": "alice-password", "mp": 42, "service_tiers": ["2", null, "1"]},
    {"email": "bob@example.test", "anchor_tokens": ["bob-anchor-token-0001"], "password": "bob-password"}
  ],
  "domains": [
    {"name": "demo", "region": "local", "public": true, "subnet": "10.77.0.0/29"},
    {"name": "corp", "region": "eu", "public": false, "subnet": "10.88.0.0/16", "kelm_id": "kelm-eu",
     "kelm_host": "broker.test", "kelm_port": 8884}
  ],
  "portals": [
    {"name": "gw1", "domain": "corp", "region": "eu", "owner": "alice@example.test",
     "local_networks": ["192.168.50.0/24", "192.168.51.0/24"]},
    {"name": "gw-pub", "domain": "demo", "region": "local", "owner": "alice@example.test", "tag": "lab",
     "local_networks": ["172.16.5.0/24"]}
  ]
})";

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvar-devserver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    startServer();
  }

  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void startServer() {
    DevServerOptions options;
    options.dbPath = dir_ + "/devserver.db";
    options.port = 0;
    options.name = "api.tolvar.test";  // as the demo names it
    options.seedJson = kSeed;
    options.service.sessionTtl = sessionTtl_;
    if (sessionClock_) options.service.sessionClock = [clock = sessionClock_] { return clock->load(); };
    options.sweepInterval = std::chrono::milliseconds(20);
    options.auth = auth_;
    auto started = DevServer::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(*started);
  }

  std::shared_ptr<anchor::Anchor> newAnchor(bool portal, bool isPublic, const std::string& token = kAliceToken) {
    auto a = anchor::Anchor::NewAnchor(portal, isPublic);
    a->setOrdellEndpoint(server_->baseUrl(), token);
    return a;
  }

  // Cheap password hashing and no pause between code mails keep the tests
  // fast; each test may change these and restart the server.
  static AuthOptions fastAuth() {
    AuthOptions auth;
    auth.passwordCost = {10, 8, 1};
    auth.mailInterval = std::chrono::milliseconds(0);
    return auth;
  }

  std::chrono::milliseconds sessionTtl_{30000};
  // When set, the sessions' clock (milliseconds), moved by the test alone.
  std::shared_ptr<std::atomic<int64_t>> sessionClock_;
  AuthOptions auth_ = fastAuth();
  std::string dir_;
  std::unique_ptr<DevServer> server_;
};

}  // namespace tolvar::devstack::testing
