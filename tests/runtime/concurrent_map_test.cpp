/*
 * Checks a map that several threads may use at once, from single calls to mixed traffic. Lookups
 * hand out values of their own and iteration works on a snapshot, so callers can change the map
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "tolvar/runtime/concurrent_map.h"

namespace tolvar::runtime {
namespace {

TEST(ConcurrentMap, BasicOperations) {
  ConcurrentMap<std::string, int> map;
  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));
  map.insertOrAssign("a", 3);
  EXPECT_EQ(map.find("a"), 3);
  EXPECT_EQ(map.getOrCreate("b", [] { return 9; }), 9);
  // The key exists, so the stored 9 comes back and not the new 10.
  EXPECT_EQ(map.getOrCreate("b", [] { return 10; }), 9);
  // The predicate sees the stored value, so an entry is removed only if it still holds what the
  // caller expects.
  EXPECT_FALSE(map.eraseIf("b", [](int v) { return v == 10; }));
  EXPECT_TRUE(map.eraseIf("b", [](int v) { return v == 9; }));
  EXPECT_EQ(map.erase("a"), 3);
  EXPECT_EQ(map.erase("a"), std::nullopt);
  EXPECT_TRUE(map.empty());
}

TEST(ConcurrentMap, ForEachSeesASnapshotAndMayChangeTheMap) {
  ConcurrentMap<int, int> map;
  for (int i = 0; i < 10; ++i) map.insert(i, i);
  int seen = 0;
  map.forEach([&](int key, int) {
    map.erase(key);
    map.insert(100 + key, 0);
    ++seen;
  });
  // Keys 100 to 109, added during the walk, are not visited; they replace the ten erased, so the
  // size stays 10.
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(map.size(), 10u);
  EXPECT_FALSE(map.contains(0));
}

TEST(ConcurrentMap, SimultaneousWritersAndReaders) {
  ConcurrentMap<int, std::shared_ptr<int>> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // 7 and 50 share no factor, so each thread reaches all 50 keys and they collide
        // constantly.
        int key = (i * 7 + t) % 50;
        map.getOrCreate(key, [&] { return std::make_shared<int>(key); });
        if (auto v = map.find(key)) {
          // The shared_ptr found keeps the value alive even if another thread erases the key now.
          EXPECT_EQ(**v, key);
        }
        if (i % 3 == 0) map.erase(key);
        (void)map.findFirst([](int, const std::shared_ptr<int>& v) { return *v == 49; });
      }
    });
  }
  for (auto& t : threads) t.join();
  map.forEach([](int key, const std::shared_ptr<int>& v) { EXPECT_EQ(*v, key); });
}

}  // namespace
}  // namespace tolvar::runtime
