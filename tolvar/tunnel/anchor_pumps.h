#pragma once

// The two pumps that join a TUN device to an anchor, shared by the client
// tunnel and the portal. Each runs on a thread of its caller's until the
// anchor's token is cancelled:
// - ingress: packets the anchor received for this machine into the device.
//   It waits for the first packet of a batch with the token, so an idle
//   tunnel costs no CPU.
// - egress: packets the machine routes into the device, sent by the anchor
//   on this thread (Anchor::sendOutbound). Its device read ends when the
//   device is closed.
// Each logs "<who> ingress stopped" / "<who> egress stopped" once as it ends.
// On a device with offloads the egress pump splits what it reads into
// packets that fit one SCTP packet each, and the ingress pump merges the
// in-order TCP segments of a batch into super-segments.
// A device read that fails is tried again after a pause that doubles up to a
// bound (a success starts it over), and a failure that repeats is logged at
// most once per interval, with the count of those not logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tolvar/anchor/anchor.h"
#include "tolvar/tun/tun_device.h"

namespace tolvar::tunnel {

// What the pumps of one device have done, counted across the anchors they
// served; each pump logs its share as it ends.
struct PumpCounters {
  // Device reads that held more than one packet, and the packets they
  // were split into.
  std::atomic<uint64_t> superSegmentsRead{0};
  std::atomic<uint64_t> packetsSplit{0};
  // Reads whose offload header or headers did not hold: dropped.
  std::atomic<uint64_t> malformedReads{0};
  // Frames written that merged two or more received packets, and those
  // packets.
  std::atomic<uint64_t> superSegmentsWritten{0};
  std::atomic<uint64_t> packetsMerged{0};
};

void runIngress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who,
                PumpCounters* counters = nullptr);
struct EgressRetry {
  std::chrono::milliseconds firstPause{5};
  std::chrono::milliseconds longestPause{1000};
  std::chrono::milliseconds logInterval{10000};
};

void runEgress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who, EgressRetry retry = {},
               PumpCounters* counters = nullptr);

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

  const PumpCounters& counters() const { return counters_; }

 private:
  tun::TunDevice& device_;
  const std::string who_;
  PumpCounters counters_;
  std::thread ingress_;
  std::thread egress_;
};

}  // namespace tolvar::tunnel
