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

#include "tests/support/coturn.h"
#include "tests/support/child_process.h"
#include "tests/support/process_sockets.h"
#include "tests/support/reserved_port.h"
#include "peer_pair.h"
#include "tolvar/rtc/peer_connection.h"

namespace tolvar::rtc {
namespace {

using tolvar::testing::Coturn;

using namespace std::chrono_literals;

using tolvar::testing::kTurnServer;


// With relayOnly set, a pair can connect only if the TURN login works. The 5 s connectivity
// deadline lets a failed login show well within the 20 s the failure test waits.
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
  // Both ends get the same configuration, so both have to allocate on the relay.
  testing::PeerPair pair(configuration, configuration);
  pair.connect();
  ASSERT_TRUE(pair.waitOpen(30s));
  std::atomic<int> received{0};
  pair.answerer().channel->onMessage([&](std::span<const std::byte> m, bool) {
    // Only messages of the full 1200 bytes count, so a truncated one would leave the total short
    // of 100 and fail the wait.
    if (m.size() == 1200) received++;
    // Wakes the waitFor below to look at the counter again.
    pair.signal().notify();
  });
  std::vector<std::byte> message(1200, std::byte{0x5a});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair.offerer().channel->send(message).ok());
  EXPECT_TRUE(pair.signal().waitFor([&] { return received.load() == 100; }));
  // The candidate lists are shared with the peers' callbacks, so they are read under the signal's
  // mutex.
  std::lock_guard lock(pair.signal().mutex());
  for (auto* peer : {&pair.offerer(), &pair.answerer()}) {
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(peer->candidates.empty());
    for (const auto& candidate : peer->candidates) EXPECT_NE(candidate.find("typ relay"), std::string::npos) << candidate;
  }
}

// The rejected login yields no relay candidate and relayOnly withholds the others, so both sides
// must report Failed instead of staying in an earlier state.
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
