// Lines a remote party causes: one per source and interval, the rest
// counted, and no more sources held than the bound.
#include <gtest/gtest.h>

#include <string>

#include "tolvar/log/line_limiter.h"

namespace tolvar::log {
namespace {

using namespace std::chrono_literals;

TEST(LineLimiterTest, OneLinePerSourceAndIntervalAndTheNextSaysHowManyWereHeldBack) {
  LineLimiter limiter(10s, 4);
  const auto t0 = LineLimiter::Clock::now();
  EXPECT_EQ(limiter.admit("peer-a", t0), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.admit("peer-a", t0 + 1s).has_value());
  // Another source is not held back by the first.
  EXPECT_EQ(limiter.admit("peer-b", t0 + 1s), 0u);
  EXPECT_EQ(limiter.admit("peer-a", t0 + 10s), 1000u);
  EXPECT_EQ(LineLimiter::suppressedNote(1000), " (1000 similar lines suppressed)");
  EXPECT_EQ(LineLimiter::suppressedNote(0), "");

  // A flood of distinct sources shares one place beyond the bound.
  size_t admitted = 0;
  for (int i = 0; i < 10'000; ++i) admitted += limiter.admit("source-" + std::to_string(i), t0 + 11s).has_value();
  EXPECT_LE(admitted, 4u);
  // Long source names are cut to a bound: they are one source.
  const std::string longName(100'000, 'x');
  EXPECT_TRUE(limiter.admit(longName + "1", t0 + 30s).has_value());
  EXPECT_FALSE(limiter.admit(longName + "2", t0 + 31s).has_value());
}

}  // namespace
}  // namespace tolvar::log
