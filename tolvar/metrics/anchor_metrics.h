#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "tolvar/metrics/gauge.h"

namespace tolvar::metrics {

// The five gauges of one anchor, in a registry of its own, so that two
// anchors in one process never share a gauge even under the same name.
struct AnchorMetrics {
  explicit AnchorMetrics(std::string_view anchorName);

  // The five gauges in declaration order.
  std::array<Gauge*, 5> all() noexcept {
    return {&numTethers, &numDataLinks, &routeTableSize, &ingressStreamTableSize, &egressStreamTableSize};
  }

  // Removes the five gauges from the registry, in declaration order.
  void unregisterAll();

  Registry registry;
  Gauge numTethers;
  Gauge numDataLinks;
  Gauge routeTableSize;
  Gauge ingressStreamTableSize;
  Gauge egressStreamTableSize;
};

// Creates the gauges with the anchor's configured name as their namespace and
// registers them. A name the registry refuses (an anchor name with dashes, say)
// leaves that gauge unregistered; it still counts.
std::unique_ptr<AnchorMetrics> NewAnchorMetrics(std::string_view anchorName);

}  // namespace tolvar::metrics
