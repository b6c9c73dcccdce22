#pragma once

// The daemon's status as a person reads it (a table per peer, as `wg show`
// prints one) and as JSON for scripts.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tolvar/proto/tolvar.pb.h"

namespace tolvar::ctl {

// Bytes each way per tether at one moment, to tell throughput from the
// next status.
struct TrafficSample {
  std::chrono::steady_clock::time_point at;
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> bytesByPeer;  // in, out
};

TrafficSample sampleOf(const IpcStatus& status, std::chrono::steady_clock::time_point at);

// `previous`, when given, adds each tether's throughput since then.
std::string statusText(const IpcStatus& status, const std::optional<TrafficSample>& previous = std::nullopt,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

std::string statusJson(const IpcStatus& status);

// "512 B", "1.50 KiB", "3.20 MiB"...
std::string humanBytes(double bytes);
// "450 ms", "12 s", "3 min 4 s", "2 h 5 min"
std::string humanDuration(std::chrono::milliseconds duration);

}  // namespace tolvar::ctl
