// The delay relay's ring: packets come out whole, in the order they went
// in, with their release times; it refuses what does not fit instead of
// growing, and reuses the room that released packets leave, across the
// buffer's end.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench/delay/delay_ring.h"

namespace tolvar::bench {
namespace {

// One step: push a packet of `size` bytes (reserving `reserve`, 0 = size),
// or pop `pops` packets; `accepted` says whether the push must fit.
struct Step {
  size_t size = 0;
  size_t reserve = 0;
  int pops = 0;
  bool accepted = true;
};

struct Case {
  std::string name;
  size_t capacity;
  std::vector<Step> steps;
};

// A packet's bytes: its number, repeated, so a mix-up shows.
std::vector<std::byte> payload(int number, size_t size) {
  return std::vector<std::byte>(size, static_cast<std::byte>(number));
}

class DelayRingTest : public ::testing::TestWithParam<Case> {};

TEST_P(DelayRingTest, KeepsOrderContentAndBound) {
  const Case& c = GetParam();
  DelayRing ring(c.capacity);
  std::deque<std::pair<int, size_t>> expected;  // number, size
  int number = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    for (int p = 0; p < step.pops; ++p) {
      auto front = ring.front();
      ASSERT_TRUE(front.has_value());
      ASSERT_FALSE(expected.empty());
      auto [want, size] = expected.front();
      EXPECT_EQ(front->dueNs, want);
      EXPECT_EQ(front->bytes.size(), size);
      EXPECT_EQ(std::vector<std::byte>(front->bytes.begin(), front->bytes.end()), payload(want, size));
      ring.pop();
      expected.pop_front();
    }
    if (step.pops > 0) continue;
    ++number;
    auto room = ring.reserve(step.reserve ? step.reserve : step.size);
    EXPECT_EQ(room.has_value(), step.accepted);
    if (!room) continue;
    ASSERT_GE(room->size(), step.size);
    auto bytes = payload(number, step.size);
    if (!bytes.empty()) std::memcpy(room->data(), bytes.data(), bytes.size());
    ring.commit(step.size, number);
    expected.emplace_back(number, step.size);
    EXPECT_LE(ring.bytes(), ring.capacity());
  }
  EXPECT_EQ(ring.count(), expected.size());
  while (!expected.empty()) {
    auto front = ring.front();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->dueNs, expected.front().first);
    EXPECT_EQ(std::vector<std::byte>(front->bytes.begin(), front->bytes.end()),
              payload(expected.front().first, expected.front().second));
    ring.pop();
    expected.pop_front();
  }
  EXPECT_FALSE(ring.front().has_value());
  EXPECT_EQ(ring.bytes(), 0u);
}

// Each packet takes a 16-byte header and its size rounded up to 16.
const std::vector<Case> kCases = {
        Case{"EmptyRingTakesOneThatFillsIt", 256, {{240}}},
        Case{"RefusesOneLargerThanTheRing", 256, {{241, 0, 0, false}}},
        Case{"FillsThenRefusesUntilOneLeaves",
             256,
             {{100}, {100}, {50, 0, 0, false}, {0, 0, 1}, {50}, {60, 0, 0, false}}},
        Case{"ZeroLengthPackets", 64, {{0}, {0}, {0}, {0}, {0, 0, 0, false}}},
        Case{"WrapsIntoRoomLeftAtTheStart",
             256,
             {{100}, {60}, {0, 0, 1}, {100}, {0, 0, 1}, {60}, {30}}},
        Case{"WrapsExactlyAtTheEnd", 256, {{112}, {112}, {0, 0, 1}, {112}, {112, 0, 0, false}, {0, 0, 1}, {112}}},
        Case{"ReserveLargerThanWhatIsKept",
             256,
             {{10, 210}, {10, 210, 0, false}, {10, 20}, {0, 0, 1}, {10, 100}}},
        Case{"WrappedRingRefusesWhatPassesTheHead",
             256,
             {{96}, {96}, {0, 0, 1}, {96}, {32, 0, 0, false}, {0, 0, 0, false}, {0, 0, 1}, {96}}},
        Case{"EmptiedRingStartsOver", 256, {{200}, {0, 0, 1}, {240}}},
        Case{"ManyRoundsOfMixedSizes",
             1024,
             {{300}, {1}, {200}, {0, 0, 2}, {400}, {100}, {0, 0, 1}, {250}, {0, 0, 2}, {500}, {17},
              {0, 0, 2}, {600}, {0, 0, 1}, {300}, {0, 0, 2}, {1008}}},
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, DelayRingTest, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace tolvar::bench
