#include "tolvar/tunnel/anchor_pumps.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tolvar/log/line_limiter.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/gro_coalescer.h"
#include "tolvar/tun/gso_segmenter.h"
#include "tolvar/tun/virtio_net_header.h"
#include "tolvar/tunnel/tcp_mss_clamp.h"

namespace tolvar::tunnel {
namespace {

// Bytes in front of each packet written to the device (Wintun's packet
// header room; the Linux device takes the packet after it, or the
// virtio-net header that ends there).
constexpr size_t kHeadroom = 16;
static_assert(kHeadroom >= tun::kVirtioNetHeaderSize);

// Reads per batch from a device with offloads: each may hold 64 KiB.
constexpr size_t kOffloadedReadsPerBatch = 16;

void add(PumpCounters* counters, std::atomic<uint64_t> PumpCounters::*counter, uint64_t count) {
  if (counters != nullptr && count > 0) (counters->*counter).fetch_add(count, std::memory_order_relaxed);
}

// Packets of one device read, ready for the anchor: the read itself on a
// plain device, its segments on one with offloads.
class EgressSplitter {
 public:
  EgressSplitter(bool offloads, size_t clampTo, PumpCounters* counters)
      : offloads_(offloads), clampTo_(clampTo), counters_(counters), failures_(std::chrono::seconds(10)) {}

  std::vector<anchor::Packet>& packetsOf(std::span<uint8_t> read, std::string_view who) {
    packets_.clear();
    if (!offloads_) {
      clampTcpMss(read, clampTo_);
      packets_.emplace_back(read.begin(), read.end());
      return packets_;
    }
    if (read.size() < tun::kVirtioNetHeaderSize) {
      fail(who, Error("read shorter than its offload header"));
      return packets_;
    }
    const auto header = tun::VirtioNetHeader::decode(read.first<tun::kVirtioNetHeaderSize>());
    auto split = tun::splitSuperSegment(header, read.subspan(tun::kVirtioNetHeaderSize), clampTo_, packets_);
    if (!split) {
      fail(who, std::move(split).error());
      return packets_;
    }
    if (*split > 1) {
      add(counters_, &PumpCounters::superSegmentsRead, 1);
      add(counters_, &PumpCounters::packetsSplit, *split);
    }
    for (auto& packet : packets_) clampTcpMss(packet, clampTo_);
    return packets_;
  }

 private:
  void fail(std::string_view who, const Error& error) {
    add(counters_, &PumpCounters::malformedReads, 1);
    if (auto suppressed = failures_.admit(error.text())) {
      log::warn("{} egress dropped a read: {}{}", who, error, log::LineLimiter::suppressedNote(*suppressed));
    }
  }

  const bool offloads_;
  const size_t clampTo_;
  PumpCounters* const counters_;
  log::LineLimiter failures_;
  std::vector<anchor::Packet> packets_;
};

}  // namespace

void runIngress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who, PumpCounters* counters) {
  const auto token = anchor.Ctx();
  const size_t batch = device.batchSize();
  const bool offloads = device.offloads();
  std::vector<anchor::Packet> taken(batch);
  std::vector<std::vector<uint8_t>> framed;
  framed.reserve(batch);
  const size_t clampTo = packetSizeForOneSctpPacket();
  while (!token.cancelled()) {
    auto first = anchor.inboundQueue().pop(token, runtime::noDeadline());
    if (!first) continue;
    taken[0] = std::move(*first);
    // What has arrived meanwhile, and no more: the batch ends when the
    // queue is momentarily empty, so merging never delays a packet.
    const size_t count = 1 + anchor.Read(std::span(taken).subspan(1), batch - 1);
    framed.clear();
    // The SYN-ACK of a connection this machine opened: its segments to
    // us must fit one SCTP packet as well.
    for (size_t i = 0; i < count; ++i) clampTcpMss(taken[i], clampTo);
    if (offloads) {
      const auto merged = tun::coalesceSegments(std::span(taken).first(count), kHeadroom - tun::kVirtioNetHeaderSize,
                                                framed);
      add(counters, &PumpCounters::superSegmentsWritten, merged.superSegments);
      add(counters, &PumpCounters::packetsMerged, merged.superSegments > 0 ? count - (merged.frames - merged.superSegments) : 0);
    } else {
      for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> buffer(kHeadroom + taken[i].size());
        std::copy(taken[i].begin(), taken[i].end(), buffer.begin() + kHeadroom);
        framed.push_back(std::move(buffer));
      }
    }
    for (size_t i = 0; i < count; ++i) taken[i] = anchor::Packet();
    // A packet the device does not take is lost, as on any link.
    (void)device.write(framed, offloads ? kHeadroom - tun::kVirtioNetHeaderSize : kHeadroom);
  }
  if (offloads && counters != nullptr) {
    log::info("{} ingress merged {} packets into {} super-segments", who, counters->packetsMerged.load(),
              counters->superSegmentsWritten.load());
  }
  log::info("{} ingress stopped", who);
}

void runEgress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who, EgressRetry retry,
               PumpCounters* counters) {
  const auto token = anchor.Ctx();
  const bool offloads = device.offloads();
  const size_t batch = offloads ? std::min(device.batchSize(), kOffloadedReadsPerBatch) : device.batchSize();
  size_t mtu = tun::kMtu;
  if (auto found = device.mtu(); !found) {
    log::error("failed to get TUN MTU: {}", found.error());
  } else {
    mtu = *found;
  }
  const size_t readSize = offloads ? tun::kVirtioNetHeaderSize + tun::kLargestSuperSegment : mtu;
  std::vector<std::vector<uint8_t>> buffers(batch, std::vector<uint8_t>(readSize));
  std::vector<size_t> sizes(batch);
  EgressSplitter splitter(offloads, packetSizeForOneSctpPacket(), counters);
  log::LineLimiter failures(retry.logInterval);
  auto pause = retry.firstPause;
  while (!token.cancelled()) {
    auto count = device.read(buffers, sizes, 0);
    if (!count) {
      // The device is closed after the anchor stopped: not a failure.
      if (token.cancelled()) break;
      // A wake-up meant for the pump of an anchor that ended before it
      // read it: this pump's anchor is alive, so it reads on.
      if (count.error().code() == Errc::cancelled) continue;
      // A closed device fails every read: the pump ends with the anchor.
      if (auto suppressed = failures.admit(count.error().text())) {
        log::error("failed to read from TUN: {}{}", count.error(), log::LineLimiter::suppressedNote(*suppressed));
      }
      (void)token.sleepFor(pause);
      pause = std::min(pause * 2, retry.longestPause);
      continue;
    }
    pause = retry.firstPause;
    // Sent from this thread: a packet whose path is ready is sealed and on
    // its channel before the next read, with no thread woken for it here.
    for (size_t i = 0; i < *count; ++i) {
      if (!anchor.sendOutbound(splitter.packetsOf(std::span(buffers[i]).first(sizes[i]), who))) break;
    }
  }
  if (offloads && counters != nullptr) {
    log::info("{} egress split {} super-segments into {} packets", who, counters->superSegmentsRead.load(),
              counters->packetsSplit.load());
  }
  log::info("{} egress stopped", who);
}

void PumpPair::start(const std::shared_ptr<anchor::Anchor>& anchor) {
  ingress_ = std::thread([this, anchor] { runIngress(*anchor, device_, who_, &counters_); });
  egress_ = std::thread([this, anchor] { runEgress(*anchor, device_, who_, {}, &counters_); });
}

void PumpPair::endForNextAnchor() {
  joinIngress();
  if (egress_.joinable()) {
    device_.interruptRead();
    egress_.join();
  }
}

void PumpPair::joinIngress() {
  if (ingress_.joinable()) ingress_.join();
}

void PumpPair::joinEgress() {
  if (egress_.joinable()) egress_.join();
}

}  // namespace tolvar::tunnel
