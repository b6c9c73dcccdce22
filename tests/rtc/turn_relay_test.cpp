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
#include "peer_pair.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// coturn on 127.0.0.1 with one long-term user, ended by its PID.
class Coturn {
 public:
  Coturn() : port_(freeUdpPort()) {
    directory_ = std::filesystem::temp_directory_path() / ("tolvar-coturn-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    auto config = directory_ / "turnserver.conf";
    int relayBase = 40000 + (getpid() % 200) * 100;
    std::ofstream(config) << "listening-ip=127.0.0.1\n"
                          << "listening-port=" << port_ << "\n"
                          << "relay-ip=127.0.0.1\n"
                          << "min-port=" << relayBase << "\nmax-port=" << relayBase + 99 << "\n"
                          << "realm=tolvar.test\nlt-cred-mech\nuser=tolvar:secret-pass\n"
                          << "allow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-tcp-relay\nfingerprint\n"
                          << "no-multicast-peers\nsimple-log\nno-stdout-log\n"
                          << "log-file=" << (directory_ / "turn.log").string() << "\n"
                          << "pidfile=" << (directory_ / "turnserver.pid").string() << "\n"
                          << "userdb=" << (directory_ / "turndb").string() << "\n";
    process_ = std::make_unique<tolvar::testing::ChildProcess>(std::vector<std::string>{kTurnServer, "-c", config.string()});
    // Its admin thread starts last, after the listeners and the user database.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream log(directory_ / "turn.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find("admin thread") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Coturn() {
    if (process_) {
      kill(process_->pid(), SIGTERM);
      process_->wait(5s);
    }
    std::filesystem::remove_all(directory_);
  }
  // By name: libnice takes addresses only, so the stack resolves it itself.
  std::string url() const { return "turn:localhost:" + std::to_string(port_) + "?transport=udp"; }

 private:
  int port_;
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
  auto configuration = relayConfiguration(coturn.url(), "wrong");
  testing::PeerPair pair(configuration, configuration);
  pair.connect();
  EXPECT_TRUE(pair.waitState(0, IceConnectionState::Failed, 20s));
  EXPECT_TRUE(pair.waitState(1, IceConnectionState::Failed, 20s));
}

}  // namespace
}  // namespace tolvar::rtc
