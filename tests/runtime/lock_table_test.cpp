/*
 * Checks that a LockTable gives a key to one holder at a time, leaves other keys free and drops an
 * entry with its last user. The first two tests run on a single thread, so a second lock on a held
 * key can end only by its deadline or its token. The last one sets four threads on one key and
 * records the highest number ever inside together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvar/runtime/lock_table.h"

namespace tolvar::runtime {
namespace {

using namespace std::chrono_literals;

TEST(LockTable, OneHolderPerKeyOthersFree) {
  LockTable<std::string> locks;
  auto a = locks.lock("peer-a");
  // Another key is free while peer-a is held.
  auto b = locks.lock("peer-b", CancelToken(), Clock::now() + 1s);
  ASSERT_TRUE(b.ok());
  auto again = locks.lock("peer-a", CancelToken(), Clock::now() + 5ms);
  EXPECT_EQ(again.error().code(), Errc::timeout);

  CancelSource source;
  // The token is cancelled before the call, so the answer must be cancelled although the deadline
  // is still a second away.
  source.cancel();
  EXPECT_EQ(locks.lock("peer-a", source.token(), Clock::now() + 1s).error().code(), Errc::cancelled);

  a.unlock();
  EXPECT_TRUE(locks.lock("peer-a", CancelToken(), Clock::now() + 1s).ok());
}

TEST(LockTable, EntriesGoAwayWithTheirLastUser) {
  LockTable<std::string> locks;
  {
    auto guard = locks.lock("x");
    EXPECT_EQ(locks.size(), 1u);
    (void)locks.lock("x", CancelToken(), Clock::now() + 1ms);  // a waiter that gives up
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(LockTable, SerialisesCreationsPerKey) {
  LockTable<std::string> locks;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto guard = locks.lock("same");
        int now = inside.fetch_add(1) + 1;
        // A failed exchange reloads seen, so the loop ends once maxInside is at least now.
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace tolvar::runtime
