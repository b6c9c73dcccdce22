// The allowance of bytes that bounds queued broker messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tolvar/runtime/byte_budget.h"

namespace tolvar::runtime {
namespace {

// A successful take() returns a share that holds its bytes until it is destroyed or reset. With 60
// of 100 taken, 41 is refused and 40 fits exactly.
TEST(ByteBudget, RefusesWhatWouldExceedTheLimitAndTakesBackWhatGoes) {
  ByteBudget budget(100);
  auto first = budget.take(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.take(41));
  // Adding this to the 60 in use would wrap to 59 and seem to fit.
  EXPECT_FALSE(budget.take(SIZE_MAX));  // no wrap-around
  {
    auto second = budget.take(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_FALSE(budget.take(1));
  }
  EXPECT_EQ(budget.used(), 60u);
  first.reset();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ByteBudget, ManyThreadsNeverTakeMoreThanTheLimit) {
  ByteBudget budget(1000);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // The share lives to the end of the iteration, so it is counted during the check below.
        auto share = budget.take(7);
        if (budget.used() > budget.limit()) ADD_FAILURE() << "over the limit";
      }
    });
  }
  // Destroying a jthread joins it, so all shares are returned before the final count.
  threads.clear();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace tolvar::runtime
