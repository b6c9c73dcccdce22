// TURN over UDP with long-term credentials against a real coturn on
// loopback. Host candidates are withheld (relay only), so every pair must
// go through the relay.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/process_sockets.h"
#include "tests/support/reserved_port.h"
#include "peer_pair.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// coturn on 127.0.0.1 with one long-term user, ended by its PID.
class Coturn {
 public:
  Coturn() {
    directory_ = std::filesystem::temp_directory_path() / ("tolvar-coturn-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    auto config = directory_ / "turnserver.conf";
    int relayBase = 40000 + (getpid() % 200) * 100;
    std::ofstream(config) << "listening-ip=127.0.0.1\n"
                          << "listening-port=" << port_.port() << "\n"
                          << "relay-ip=127.0.0.1\n"
                          << "min-port=" << relayBase << "\nmax-port=" << relayBase + 99 << "\n"
                          << "realm=tolvar.test\nlt-cred-mech\nuser=tolvar:secret-pass\n"
                          << "allow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-tcp-relay\nfingerprint\n"
                          << "no-multicast-peers\nsimple-log\nno-stdout-log\n"
                          << "log-file=" << (directory_ / "turn.log").string() << "\n"
                          << "pidfile=" << (directory_ / "turnserver.pid").string() << "\n"
                          << "userdb=" << (directory_ / "turndb").string() << "\n";
    process_ = std::make_unique<tolvar::testing::ChildProcess>(std::vector<std::string>{kTurnServer, "-c", config.string()});
    // Ready once its own socket holds the port and its admin thread, which
    // starts last (after the listeners and the user database), is up. A
    // server that never gets there fails the test here, with its log.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready_ && std::chrono::steady_clock::now() < deadline && !process_->hasExited()) {
      std::ifstream log(directory_ / "turn.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ready_ = text.find("admin thread") != std::string::npos &&
               tolvar::testing::processListensOn(process_->pid(), port_.port(), SOCK_DGRAM);
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
    if (!ready_) {
      std::ifstream log(directory_ / "turn.log");
      ADD_FAILURE() << "coturn did not come up on port " << port_.port() << ":\n" << log.rdbuf();
    }
  }
  bool ready() const { return ready_; }
  ~Coturn() {
    if (process_) {
      kill(process_->pid(), SIGTERM);
      process_->wait(5s);
    }
    std::filesystem::remove_all(directory_);
  }
  // By name: libnice takes addresses only, so the stack resolves it itself.
  std::string url() const { return "turn:localhost:" + std::to_string(port_.port()) + "?transport=udp"; }

 private:
  tolvar::testing::ReservedPort port_;
  bool ready_ = false;
  std::filesystem::path directory_;
  std::unique_ptr<tolvar::testing::ChildProcess> process_;
};

Configuration relayConfiguration(const std::string& url, const std::string& password) {
  Configuration configuration = testing::loopbackConfiguration();
  configuration.relayOnly = true;
  configuration.iceServers = {{url, "tolvar", password}};
  configuration.connectivityDeadline = 5s;
  return configuration;
}

TEST(TurnRelay, CarriesTheChannelThroughTheRelay) {
  if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "needs coturn";
  Coturn coturn;
  ASSERT_TRUE(coturn.ready());
  auto configuration = relayConfiguration(coturn.url(), "secret-pass");
  testing::PeerPair pair(configuration, configuration);
  pair.connect();
  ASSERT_TRUE(pair.waitOpen(30s));
  std::atomic<int> received{0};
  pair.answerer().channel->onMessage([&](std::span<const std::byte> m, bool) {
    if (m.size() == 1200) received++;
    pair.signal().notify();
  });
  std::vector<std::byte> message(1200, std::byte{0x5a});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.offerer().channel->send(message).ok());
  EXPECT_TRUE(pair.signal().waitFor([&] { return received.load() == 100; }));
  std::lock_guard lock(pair.signal().mutex());
  for (auto* peer : {&pair.offerer(), &pair.answerer()}) {
    ASSERT_FALSE(peer->candidates.empty());
    for (const auto& candidate : peer->candidates) EXPECT_NE(candidate.find("typ relay"), std::string::npos) << candidate;
  }
}

TEST(TurnRelay, WrongPasswordEndsInFailed) {
  if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "needs coturn";
  Coturn coturn;
  ASSERT_TRUE(coturn.ready());
  auto configuration = relayConfiguration(coturn.url(), "wrong");
  testing::PeerPair pair(configuration, configuration);
  pair.connect();
  EXPECT_TRUE(pair.waitState(0, IceConnectionState::Failed, 20s));
  EXPECT_TRUE(pair.waitState(1, IceConnectionState::Failed, 20s));
}

}  // namespace
}  // namespace tolvar::rtc
