// Slow stress runs (ctest label "long"): connections opened and closed
// while several threads send, from either side and at random moments.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "peer_pair.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

TEST(Stress, CloseDuringTrafficFromAnySideNeverCrashesOrHangs) {
  std::mt19937 random(12345);
  for (int cycle = 0; cycle < 20; ++cycle) {
    testing::PeerPair pair;
    pair.connect();
    ASSERT_TRUE(pair.waitOpen()) << "cycle " << cycle;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    pair.answerer().channel->onMessage([&](std::span<const std::byte>, bool) { received++; });
    pair.offerer().channel->onMessage([&](std::span<const std::byte>, bool) { received++; });
    std::vector<std::thread> senders;
    for (auto* peer : {&pair.offerer(), &pair.answerer()}) {
      for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, channel = peer->channel] {
          std::vector<std::byte> message(1200, std::byte{7});
          while (!stop.load()) {
            if (channel->bufferedAmount() > (1 << 20)) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            if (!channel->send(message).ok()) break;
          }
        });
      }
    }
    // Traffic flows before the close (waited for, not slept for); the close
    // then falls at a random moment of it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool flowing = received.load() > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    switch (random() % 3) {
      case 0: pair.offerer().connection->close(); break;
      case 1: pair.answerer().connection->close(); break;
      default: pair.offerer().channel->close(); break;
    }
    stop = true;
    for (auto& sender : senders) sender.join();
    EXPECT_TRUE(flowing) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace tolvar::rtc
