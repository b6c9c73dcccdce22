/*
 * Builds an anchor's gauges, registers them in that anchor's own registry and takes them out
 * again. Both directions walk all(), so a gauge missing there would be neither added nor removed.
 */
#include "tolvar/metrics/anchor_metrics.h"

namespace tolvar::metrics {

AnchorMetrics::AnchorMetrics(std::string_view anchorName)
    : numTethers(anchorName, "tethers", "Number of tethers"),
      numDataLinks(anchorName, "num_data_links", "Number of data links"),
      routeTableSize(anchorName, "route_table_size", "Current size of route table"),
      ingressStreamTableSize(anchorName, "ingress_stream_table_size", "Current size of ingress stream table"),
      egressStreamTableSize(anchorName, "egress_stream_table_size", "Current size of egress stream table") {}

void AnchorMetrics::unregisterAll() {
  for (Gauge* gauge : all()) {
    // For a gauge that add refused, remove finds nothing and returns false.
    registry.remove(*gauge);
  }
}

std::unique_ptr<AnchorMetrics> NewAnchorMetrics(std::string_view anchorName) {
  auto metrics = std::make_unique<AnchorMetrics>(anchorName);
  // The registry stores the gauges' addresses, which stay put when the unique_ptr is returned.
  for (Gauge* gauge : metrics->all()) {
    (void)metrics->registry.add(*gauge);  // a refused name is not an error of the anchor
  }
  return metrics;
}

}  // namespace tolvar::metrics
