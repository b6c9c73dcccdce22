// The ICE servers an anchor hands every tether: names resolved once, and a
// server that cannot be used is skipped with a warning instead of failing
// every tether.
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tolvar/anchor/ice_servers.h"

namespace tolvar::anchor {
namespace {

TEST(IceServers, NamesAreResolvedOnceAndUnusableServersAreSkipped) {
  tolvar::testing::CapturedLog log;
  rtc::Configuration configuration;
  configuration.iceServers = {
      {"turn:localhost:3478?transport=udp", "user", "secret"},
      {"stun:127.0.0.1:19302", "", ""},
      {"stun:[::1]:3478", "", ""},
      {"turns:localhost:5349", "user", "secret"},
  };
  auto resolved = resolveIceServers(configuration, "laptop");
  ASSERT_EQ(resolved.iceServers.size(), 3u);
  EXPECT_EQ(resolved.iceServers[0].url, "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(resolved.iceServers[0].username, "user");
  EXPECT_EQ(resolved.iceServers[0].password, "secret");
  EXPECT_EQ(resolved.iceServers[1].url, "stun:127.0.0.1:19302");
  EXPECT_EQ(resolved.iceServers[2].url, "stun:[::1]:3478");
  EXPECT_TRUE(log.contains("Anchor laptop skipped ICE server turns:localhost:5349: "));
  // The rest of the configuration passes through.
  EXPECT_EQ(resolved.excludedInterfaceWord, "tolvar");

  // A name that does not resolve (a label longer than DNS allows fails in
  // the resolver itself, so no query leaves this machine).
  const std::string unresolvable = "stun:" + std::string(70, 'a') + ".test:3478";
  configuration.iceServers = {{unresolvable, "", ""}, {"stun:127.0.0.1:3478", "", ""}};
  resolved = resolveIceServers(configuration, "laptop");
  ASSERT_EQ(resolved.iceServers.size(), 1u);
  EXPECT_EQ(resolved.iceServers[0].url, "stun:127.0.0.1:3478");
  EXPECT_TRUE(log.contains("Anchor laptop skipped ICE server " + unresolvable + ": failed to resolve "));
}

}  // namespace
}  // namespace tolvar::anchor
