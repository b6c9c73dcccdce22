#pragma once

// The two pumps that join a TUN device to an anchor, shared by the client
// tunnel and the portal. Each runs on a thread of its caller's until the
// anchor's token is cancelled:
// - ingress: packets the anchor received for this machine into the device.
//   It waits for the first packet of a batch with the token, so an idle
//   tunnel costs no CPU.
// - egress: packets the machine routes into the device onto the anchor's
//   outbound queue. Its device read ends when the device is closed.
// Each logs "<who> ingress stopped" / "<who> egress stopped" once as it ends.
// A device read that fails is tried again after a pause that doubles up to a
// bound (a success starts it over), and a failure that repeats is logged at
// most once per interval, with the count of those not logged.

#include <chrono>
#include <string_view>

#include "tolvar/anchor/anchor.h"
#include "tolvar/tun/tun_device.h"

namespace tolvar::tunnel {

void runIngress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who);
struct EgressRetry {
  std::chrono::milliseconds firstPause{5};
  std::chrono::milliseconds longestPause{1000};
  std::chrono::milliseconds logInterval{10000};
};

void runEgress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who, EgressRetry retry = {});

}  // namespace tolvar::tunnel
