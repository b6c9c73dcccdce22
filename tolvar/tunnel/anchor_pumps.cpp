#include "tolvar/tunnel/anchor_pumps.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tolvar/log/line_limiter.h"
#include "tolvar/log/logger.h"
#include "tolvar/tunnel/tcp_mss_clamp.h"

namespace tolvar::tunnel {
namespace {

// Bytes in front of each packet written to the device (Wintun's packet
// header room; the Linux device takes the packet after it).
constexpr size_t kHeadroom = 16;

}  // namespace

void runIngress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who) {
  const auto token = anchor.Ctx();
  const size_t batch = device.batchSize();
  std::vector<anchor::Packet> taken(batch);
  std::vector<std::vector<uint8_t>> framed;
  framed.reserve(batch);
  const size_t clampTo = packetSizeForOneSctpPacket();
  while (!token.cancelled()) {
    auto first = anchor.inboundQueue().pop(token, runtime::noDeadline());
    if (!first) continue;
    taken[0] = std::move(*first);
    const size_t count = 1 + anchor.Read(std::span(taken).subspan(1), batch - 1);
    framed.clear();
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> buffer(kHeadroom + taken[i].size());
      std::copy(taken[i].begin(), taken[i].end(), buffer.begin() + kHeadroom);
      // The SYN-ACK of a connection this machine opened: its segments to
      // us must fit one SCTP packet as well.
      clampTcpMss(std::span(buffer).subspan(kHeadroom), clampTo);
      framed.push_back(std::move(buffer));
      taken[i] = anchor::Packet();
    }
    // A packet the device does not take is lost, as on any link.
    (void)device.write(framed, kHeadroom);
  }
  log::info("{} ingress stopped", who);
}

void runEgress(anchor::Anchor& anchor, tun::TunDevice& device, std::string_view who, EgressRetry retry) {
  const auto token = anchor.Ctx();
  const size_t batch = device.batchSize();
  size_t mtu = tun::kMtu;
  if (auto found = device.mtu(); !found) {
    log::error("failed to get TUN MTU: {}", found.error());
  } else {
    mtu = *found;
  }
  std::vector<std::vector<uint8_t>> buffers(batch, std::vector<uint8_t>(mtu));
  std::vector<size_t> sizes(batch);
  const size_t clampTo = packetSizeForOneSctpPacket();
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
    for (size_t i = 0; i < *count; ++i) {
      clampTcpMss(std::span(buffers[i]).first(sizes[i]), clampTo);
      anchor::Packet packet(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
      if (!anchor.outboundQueue().push(std::move(packet), token, runtime::noDeadline())) break;
    }
  }
  log::info("{} egress stopped", who);
}

void PumpPair::start(const std::shared_ptr<anchor::Anchor>& anchor) {
  ingress_ = std::thread([this, anchor] { runIngress(*anchor, device_, who_); });
  egress_ = std::thread([this, anchor] { runEgress(*anchor, device_, who_); });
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
