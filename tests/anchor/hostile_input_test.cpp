// The bounds that keep one member of the domain from costing an anchor
// more than its own frames, without a mesh: the limiter of updates and
// error lines, the relay discoveries, and what a received packet or frame
// may name.
#include <gtest/gtest.h>

#include <string>

#include "tolvar/anchor/address_class.h"
#include "tolvar/anchor/relay_discoveries.h"
#include "tolvar/anchor/update_limiter.h"
#include "tolvar/crypto/uuid.h"

namespace tolvar::anchor {
namespace {

using namespace std::chrono_literals;

// Drives the anchor's admission checks directly, with made-up peers and fixed times, so no network
// or sleep is involved. The limiter and the discoveries keep state between calls, so each of their
// assertions depends on the calls before it in the same test. The name and address checks at the
// end keep nothing and run as plain tables of inputs and expected answers.
TEST(UpdateLimiterBoundsTest, AFloodOfLongOrDistinctKeysHoldsBoundedBytesAndLeavesOthersTheirUpdates) {
  UpdateLimiter limiter(1h);
  const auto now = UpdateLimiter::Clock::now();
  // Identifiers as long as a message: refused before they are held.
  const std::string huge(200'000, 'x');
  // The number in front makes each key distinct, so a refusal here comes from the key's length and
  // not from a repeat.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.allow("hostile", std::to_string(i) + huge, now));
  EXPECT_EQ(limiter.heldBytes(), 0u);
  // Distinct short keys: the flooder gets its share, no more.
  size_t allowed = 0;
  // With one fixed time for the whole loop no key can age out, so the count of true results is the
  // number of places one owner can take.
  for (int i = 0; i < 10'000; ++i) allowed += limiter.allow("hostile", "stream|" + std::to_string(i), now);
  EXPECT_EQ(allowed, UpdateLimiterBounds{}.maxKeysPerOwner);
  EXPECT_LE(limiter.heldBytes(), UpdateLimiterBounds{}.maxKeys * 2 * UpdateLimiterBounds{}.maxKeyBytes);
  EXPECT_TRUE(limiter.allow("honest", "stream|0", now));

  // Many flooders together fill every place: a peer holding fewer keys
  // still takes one from the largest.
  for (int peer = 0; peer < 40; ++peer) {
    // Forty peers with 300 keys each make 12,000 attempts. Single results are ignored, since only
    // the full table they leave behind matters to the next checks.
    for (int i = 0; i < 300; ++i) (void)limiter.allow("flooder-" + std::to_string(peer), std::to_string(i), now);
  }
  EXPECT_EQ(limiter.heldKeys(), UpdateLimiterBounds{}.maxKeys);
  EXPECT_TRUE(limiter.allow("late-honest", "stream|1", now));
  // One second later is well inside the limiter's hour, so the refusal shows that the key admitted
  // into the full table was really recorded.
  EXPECT_FALSE(limiter.allow("late-honest", "stream|1", now + 1s));
  EXPECT_LE(limiter.heldKeys(), UpdateLimiterBounds{}.maxKeys);
}

RelayDiscoveries::Waiting frameFrom(const std::string& peer) {
  return {{}, peer, std::vector<std::byte>(40)};
}

TEST(RelayDiscoveriesTest, OneDiscoveryPerDestinationAFewPerPeerAndNoRepeatForADestinationThatFoundNobody) {
  // The limits are small and all different, so that each refusal in the steps below can be traced
  // to a single one of them.
  RelayDiscoverySettings settings;
  settings.perPeer = 2;
  settings.total = 3;
  settings.framesPerDestination = 3;
  settings.framesPerPeer = 5;
  settings.unreachableFor = 1s;
  RelayDiscoveries discoveries(settings);
  const auto t0 = RelayDiscoveries::Clock::now();
  using A = RelayDiscoveries::Admission;
  auto admit = [&](const std::string& dst, const std::string& peer, RelayDiscoveries::Clock::time_point at) {
    auto waiting = frameFrom(peer);
    return discoveries.admit(dst, waiting, at);
  };

  struct Step {
    std::string what, dst, peer;
    A expected;
  };
  // The order matters, as every step builds on the counts left by the earlier ones. A frame that
  // starts a discovery also counts as waiting: d1 is full with two frames from m and one from h.
  // After its third frame for d2, m has 2 + 3 = 5 waiting, so d4 refuses it although only one
  // frame waits there. By then d1, d2 and d4 are open, so d5 fails on the total even for the new
  // peer x.
  const std::vector<Step> steps = {
      {"first frame for a destination starts its discovery", "d1", "m", A::discover},
      {"the next waits for it", "d1", "m", A::wait},
      {"another peer's frame for it waits too", "d1", "h", A::wait},
      {"a destination's waiting frames are bounded", "d1", "m", A::refused},
      {"a second destination of the same peer", "d2", "m", A::discover},
      {"a peer's discoveries are bounded", "d3", "m", A::refused},
      {"another peer still starts one", "d4", "h", A::discover},
      {"a second frame waits for it", "d2", "m", A::wait},
      {"and a third", "d2", "m", A::wait},
      {"the peer's waiting frames are bounded in all", "d4", "m", A::refused},
      {"the total of discoveries is bounded", "d5", "x", A::refused},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(admit(step.dst, step.peer, t0), step.expected);
  }
  EXPECT_EQ(discoveries.inDiscovery(), 3u);

  // Passing true marks d1 as unreachable from t0. Finishing also hands back its three frames and
  // frees its place among the three discoveries, which the new d1 discovery below needs.
  auto waited = discoveries.finish("d1", true, t0);
  EXPECT_EQ(waited.size(), 3u);
  EXPECT_EQ(admit("d1", "h", t0 + 500ms), A::unreachable);
  // The unreachable period excludes its end: at exactly one second d1 may be asked for again.
  EXPECT_EQ(admit("d1", "h", t0 + 1s), A::discover);
  // A destination whose discovery found a route is asked again as needed.
  EXPECT_EQ(discoveries.finish("d2", false, t0).size(), 3u);
  EXPECT_EQ(admit("d2", "m", t0), A::discover);
  (void)discoveries.finish("d1", false, t0);
  (void)discoveries.finish("d2", false, t0);
  (void)discoveries.finish("d4", false, t0);
  // d1, d2 and d4 were each open with one frame, so zero here means finishing returns both counts
  // in full.
  EXPECT_EQ(discoveries.inDiscovery(), 0u);
  EXPECT_EQ(discoveries.waitingFrames(), 0u);
}

TEST(ReceivedNamesTest, OnlyUuidTextsNameOurStreamsAndForgedSourcesAreKnown) {
  EXPECT_TRUE(crypto::isUuidText(*crypto::uuidV4()));
  EXPECT_TRUE(crypto::isUuidText("0B6F0C4E-3D4C-4A59-9D1E-2C8B1D2E9F00"));
  // In order: empty, not a UUID at all, one digit short, a non-hex last digit, a digit in place of
  // the first hyphen, and one digit too many.
  for (const char* text : {"", "no-such-stream", "0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f0", "0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f0g",
                           "0b6f0c4e03d4c-4a59-9d1e-2c8b1d2e9f00", "0b6f0c4e-3d4c-4a59-9d1e-2c8b1d2e9f000"}) {
    EXPECT_FALSE(crypto::isUuidText(text)) << text;
  }
  struct Case {
    const char* address;
    bool forged;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0", true},
                                         {"127.0.0.1", true},
                                         {"127.8.9.10", true},
                                         {"224.0.0.251", true},
                                         {"239.255.255.250", true},
                                         {"255.255.255.255", true},
                                         {"::", true},
                                         {"::1", true},
                                         {"ff02::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"10.77.0.9", false},
                                         {"192.168.1.10", false},
                                         {"93.184.216.34", false},
                                         {"fd00::7", false},
                                         {"169.254.1.1", false}}) {
    EXPECT_EQ(isForgedSource(*netip::Address::parse(c.address)), c.forged) << c.address;
  }
}

}  // namespace
}  // namespace tolvar::anchor
