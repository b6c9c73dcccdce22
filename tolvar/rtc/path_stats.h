#pragma once

// What a connection's path looks like right now, for status displays: the
// candidate pair ICE selected and SCTP's smoothed round-trip time.

#include <chrono>
#include <optional>
#include <string>

namespace tolvar::rtc {

struct SelectedPair {
  // "address port N", as the candidates' texts spell them.
  std::string localAddress;
  std::string remoteAddress;
  // host, srflx, prflx or relay.
  std::string localType;
  std::string remoteType;
  // Either end is a TURN relay: every datagram passes through that server.
  bool relayed() const { return localType == "relay" || remoteType == "relay"; }
};

struct PathStats {
  std::optional<SelectedPair> pair;
  std::optional<std::chrono::milliseconds> smoothedRtt;
};

}  // namespace tolvar::rtc
