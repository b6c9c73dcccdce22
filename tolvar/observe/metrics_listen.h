#pragma once

// Where --metrics-listen ADDR:PORT may bind. The rule: a loopback address
// (127.0.0.0/8, "localhost") always; any other single address of the
// machine, because naming it is the operator's explicit choice of that
// interface; the wildcard 0.0.0.0 (every interface, reachable from every
// network the machine joins) only with --metrics-listen-any as well. IPv4
// only, as the TCP layer it serves on.

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::observe {

struct MetricsListen {
  std::string host;  // an IPv4 literal
  uint16_t port = 0;
};

// "127.0.0.1:9464", "localhost:9464".
Result<MetricsListen> parseMetricsListen(std::string_view text, bool wildcardAllowed);

}  // namespace tolvar::observe
