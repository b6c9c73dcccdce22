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
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

// Both pumps of one device, on threads of their own, for the anchor of the
// moment; the client tunnel and the portal hand it each anchor that takes
// over. The device outlives the pair's threads.
class PumpPair {
 public:
  PumpPair(tun::TunDevice& device, std::string who) : device_(device), who_(std::move(who)) {}
  ~PumpPair() {
    joinIngress();
    joinEgress();
  }
  PumpPair(const PumpPair&) = delete;
  PumpPair& operator=(const PumpPair&) = delete;

  void start(const std::shared_ptr<anchor::Anchor>& anchor);
  // The anchor ended (its token is cancelled): the ingress pump ends by
  // itself, the egress pump once its device read is interrupted. The pair
  // can start again for the next anchor.
  void endForNextAnchor();
  // For a stop: the ingress pump first, the egress pump after the caller
  // has closed the device (which ends its read).
  void joinIngress();
  void joinEgress();

 private:
  tun::TunDevice& device_;
  const std::string who_;
  std::thread ingress_;
  std::thread egress_;
};

}  // namespace tolvar::tunnel
