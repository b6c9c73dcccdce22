/*
 * Tests the gauges of an anchor together with the registry that lists them. A gauge keeps its own
 * value, and the registry holds pointers to gauges for listing, so counting goes on even where
 * registration was refused. The tests cover the names and their order, two anchors of one name,
 * refused names and duplicates, and concurrent updates.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tolvar/metrics/anchor_metrics.h"

namespace tolvar::metrics {
namespace {

std::vector<std::string> namesIn(const Registry& registry) {
  std::vector<std::string> names;
  for (const Gauge* g : registry.gauges()) names.push_back(g->name());
  return names;
}

TEST(AnchorMetrics, RegistersTheFiveGaugesUnderTheAnchorName) {
  auto metrics = NewAnchorMetrics("node1");
  EXPECT_EQ(namesIn(metrics->registry),
            (std::vector<std::string>{"node1_tethers", "node1_num_data_links", "node1_route_table_size",
                                      "node1_ingress_stream_table_size", "node1_egress_stream_table_size"}));
  EXPECT_EQ(metrics->routeTableSize.help(), "Current size of route table");
  metrics->unregisterAll();
  EXPECT_TRUE(metrics->registry.gauges().empty());
}

// Both sets use the same five names without a clash, because each anchor's metrics carry a
// registry of their own.
TEST(AnchorMetrics, TwoAnchorsOfOneNameKeepSeparateGauges) {
  auto a = NewAnchorMetrics("same");
  auto b = NewAnchorMetrics("same");
  a->numTethers.inc();
  a->numTethers.inc();
  b->numTethers.inc();
  EXPECT_EQ(a->numTethers.value(), 2.0);
  EXPECT_EQ(b->numTethers.value(), 1.0);
  EXPECT_EQ(namesIn(b->registry).size(), 5u);
}

TEST(AnchorMetrics, ANameTheRegistryRefusesStillCounts) {
  // Anchor names are UUIDs, whose dashes no metric name may hold.
  auto metrics = NewAnchorMetrics("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_TRUE(metrics->registry.gauges().empty());
  metrics->egressStreamTableSize.inc();
  EXPECT_EQ(metrics->egressStreamTableSize.value(), 1.0);

  Registry registry;
  // Both gauges have the same full name, so the second is refused. Removing the second also fails
  // although its name is listed: removal goes by the gauge itself, and the first stays until it is
  // removed.
  Gauge first("x", "tethers", "h"), second("x", "tethers", "h");
  EXPECT_TRUE(registry.add(first));
  EXPECT_FALSE(registry.add(second));
  EXPECT_FALSE(registry.remove(second));
  EXPECT_TRUE(registry.remove(first));
}

TEST(AnchorMetrics, IncrementsAndDecrementsAreAtomic) {
  auto metrics = NewAnchorMetrics("n");
  {
    // The inner scope joins the threads before the total is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          metrics->numDataLinks.inc();
          if (i % 2 == 0) metrics->numDataLinks.dec();
        }
      });
    }
  }
  // Each thread adds 10000 and takes away 5000 on the even steps, which leaves 5000, and four
  // threads make 20000. A lost update would show as another total.
  EXPECT_EQ(metrics->numDataLinks.value(), 20000.0);
}

}  // namespace
}  // namespace tolvar::metrics
