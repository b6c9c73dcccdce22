#pragma once

// What an anchor can tell about itself at one moment: its identity, the
// broker connection, every tether with its path and traffic, the routes,
// streams and egressers, the gauges and the packets it dropped. A plain
// copy: the reader holds no lock and no entry of the anchor.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/rtc/path_stats.h"

namespace tolvar::anchor {

struct TetherStatus {
  std::string peerSignature;
  std::string iceState;  // the W3C name: new, checking, connected...
  bool channelOpen = false;
  std::optional<rtc::SelectedPair> pair;
  std::optional<std::chrono::milliseconds> roundTrip;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t framesIn = 0;
  uint64_t framesOut = 0;
  std::chrono::milliseconds age{0};
  // Since the last frame arrived; empty before the first.
  std::optional<std::chrono::milliseconds> sinceLastFrame;
};

struct RouteStatus {
  std::string destination;
  std::string nextHop;
  std::chrono::milliseconds age{0};
};

struct StreamStatus {
  std::string address;
  std::string peerSignature;
  // This anchor asked for the stream (egress) or answered it (ingress).
  bool requester = false;
  std::chrono::milliseconds age{0};
  uint64_t packets = 0;
};

struct EgresserStatus {
  std::string address;
  uint64_t queued = 0;
  bool busy = false;
};

struct GaugeStatus {
  std::string name;  // without namespace: num_tethers...
  std::string help;
  double value = 0;
};

struct DropStatus {
  std::string reason;
  uint64_t count = 0;
};

struct AnchorStatus {
  std::string name;
  std::string signature;
  std::string overlayAddress;  // CIDR text, empty before the lease
  std::string domain;
  std::string region;
  bool portal = false;
  bool brokerConnected = false;
  std::chrono::system_clock::time_point brokerSince{};
  std::vector<TetherStatus> tethers;
  std::vector<RouteStatus> routes;
  std::vector<StreamStatus> streams;
  std::vector<EgresserStatus> egressers;
  std::vector<GaugeStatus> gauges;
  std::vector<DropStatus> drops;
  uint64_t droppedTotal = 0;
};

}  // namespace tolvar::anchor
