// The sending side of the data path: the dispatcher that sorts outbound
// packets by destination address, the egressers it hands them to, and the
// send of one packet over the stream, route and tether it needs.
#include "tolvar/anchor/address_class.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/egresser.h"
#include "tolvar/anchor/ip_header.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/uuid.h"
#include "tolvar/log/logger.h"

namespace tolvar::anchor {
namespace {

// Outbound packets the dispatcher takes from the queue per lock.
constexpr size_t kDispatchBatch = 64;

bool debugEnabled() { return log::logger().enabled(log::Level::Debug); }

}  // namespace

void Anchor::processOutboundQueue() {
  const auto token = ctx_.token();
  std::vector<Packet> batch(kDispatchBatch);
  for (;;) {
    auto first = outboundQueue_.pop(token, runtime::noDeadline());
    if (!first) return;
    batch[0] = std::move(*first);
    const size_t taken = 1 + outboundQueue_.tryPopMany(std::span(batch).subspan(1));
    for (size_t i = 0; i < taken; ++i) {
      dispatch(batch[i], false);
      batch[i] = Packet();
    }
  }
}

bool Anchor::sendOutbound(std::span<Packet> packets) {
  const auto token = ctx_.token();
  if (!dispatching_.load(std::memory_order_acquire)) {
    // No dispatcher yet: the packets wait for it, in order.
    for (auto& packet : packets) {
      if (!outboundQueue_.push(std::move(packet), token, runtime::noDeadline())) return false;
    }
    return true;
  }
  for (auto& packet : packets) {
    if (token.cancelled()) return false;
    dispatch(packet, true);
  }
  return true;
}

void Anchor::dispatch(Packet& packet, bool sendHere) {
  if (packet.empty()) return;
  auto destination = readDestination(packet);
  if (destination.fault == IpDestination::Fault::unknownVersion) {
    log::error("Anchor {} failed to parse IP header, unknown IP version", name());
    countDropped(DropReason::malformedHeader);
    return;
  }
  if (destination.fault == IpDestination::Fault::malformed) {
    log::error("Anchor {} failed to parse IP header: {}", name(), destination.reason);
    countDropped(DropReason::malformedHeader);
    return;
  }
  // Multicast, broadcast, link-local and unspecified destinations reach any
  // adapter with a default route; no anchor serves them, so they are not
  // worth a stream request.
  if (!isServable(destination.address)) {
    countDropped(DropReason::unservable);
    return;
  }
  const std::string ip = destination.address.toString();
  auto egresser = egressers_.findIdle(ip);
  if (!egresser) egresser = newEgresser(ip);
  if (!egresser) {
    countDropped(DropReason::egresserBound);
    return;
  }
  switch (sendHere ? egresser->sendOrQueue(packet) : egresser->transferData(packet)) {
    case Egresser::Accepted::queued:
    case Egresser::Accepted::sent:
      return;
    case Egresser::Accepted::ended:
      egressers_.remove(*egresser);
      countDropped(DropReason::egresserEnded);
      return;
    case Egresser::Accepted::full:
      break;
  }
  // A backlog of a full queue: the next packets go to a further egresser.
  egressers_.makeBusy(egresser);
  auto spill = newEgresser(ip);
  if (!spill || spill->transferData(packet) != Egresser::Accepted::queued) countDropped(DropReason::egresserBound);
}

std::shared_ptr<Egresser> Anchor::newEgresser(const std::string& ip) {
  if (!timers_ || !egressers_.reserve(ip, options_.maxEgressersPerDestination)) {
    if (updateLimiter_.allow("", "egressers|" + ip)) {
      log::warn("Anchor {} drops packets to {}: {} egressers already serve it", name(), ip,
                options_.maxEgressersPerDestination);
    }
    return nullptr;
  }
  auto id = crypto::uuidV4();
  if (!id) {
    egressers_.release(ip);
    log::error("Anchor {} failed to create egresser to {}: {}", name(), ip, id.error());
    return nullptr;
  }
  auto egresser = Egresser::create(weak_from_this(), std::move(*id), ip, ctx_.token(), *timers_, options_.egresserLifetime);
  egressers_.addIdle(egresser);
  log::info("Anchor {} created egresser to {}", name(), ip);
  return egresser;
}

Anchor::TransferAttempt Anchor::transferData(const std::string& dstIP, std::span<const uint8_t> packet,
                                             Discovery discovery) {
  TransferAttempt attempt;
  const bool mayWait = discovery == Discovery::allowed;
  auto fail = [&](Error error) {
    attempt.status = std::move(error);
    return std::move(attempt);
  };

  std::shared_ptr<EgressStream> stream;
  if (mayWait) {
    auto found = Stream(dstIP);
    if (!found) return fail(std::move(found).error());
    stream = std::move(*found);
  } else if (auto found = egressStreams_.find(dstIP)) {
    stream = std::move(*found);
  } else {
    attempt.needsDiscovery = true;
    return attempt;
  }
  if (debugEnabled()) log::debug("Anchor {} found stream to {}", name(), dstIP);

  std::shared_ptr<Route> route;
  if (mayWait) {
    auto found = ARP(stream->peerSignature());
    if (!found) {
      attempt.stream = std::move(stream);
      return fail(std::move(found).error());
    }
    route = std::move(*found);
  } else if (auto found = routes_.find(stream->peerSignature())) {
    route = std::move(*found);
  } else {
    attempt.needsDiscovery = true;
    return attempt;
  }
  if (debugEnabled()) log::debug("Anchor {} found route to {}", name(), route->dst());

  std::shared_ptr<Tether> tether;
  if (mayWait) {
    auto found = RTC(route->nextHop());
    if (!found) {
      attempt.stream = std::move(stream);
      attempt.route = std::move(route);
      return fail(std::move(found).error());
    }
    tether = std::move(*found);
    // A new path's first packet waits for its channel instead of dropping
    // (and costing the connection that sent it a retransmission); the
    // packets behind it wait in their egresser's queue, in order.
    if (!tether->everOpened()) (void)tether->waitOpen(runtime::Clock::now() + timeout_, ctx_.token());
  } else if (auto found = tethers_.find(route->nextHop())) {
    tether = std::move(*found);
  } else {
    attempt.needsDiscovery = true;
    return attempt;
  }
  attempt.nextHop = route->nextHop();

  auto frame = buildDataFrame(route->dst(), stream->streamID(), crypto::PacketSealer::sealedSize(packet.size()));
  if (auto sealed = stream->seal(packet, frame.sealed); !sealed) {
    attempt.stream = std::move(stream);
    return fail(std::move(sealed).error());
  }
  auto channel = tether->dc();
  if (!channel) return fail(errorf("Anchor {} should have a data channel to {}", name(), route->nextHop()));
  if (!channel->isOpen()) return fail(errorf("Anchor {} should have a open data channel to {}", name(), route->nextHop()));
  const size_t frameSize = frame.bytes.size();
  if (auto sent = channel->send(std::move(frame.bytes)); !sent) {
    // A full send buffer is back-pressure from a working peer: the packet
    // drops, and nothing that carried it is expired.
    if (sent.error().code() == Errc::full) return fail(std::move(sent).error());
    attempt.stream = std::move(stream);
    attempt.route = std::move(route);
    attempt.tether = std::move(tether);
    return fail(std::move(sent).error());
  }
  tether->traffic().sent(frameSize);
  attempt.stream = std::move(stream);
  attempt.route = std::move(route);
  attempt.tether = std::move(tether);
  return attempt;
}

void Anchor::settleTransfer(const TransferAttempt& attempt) {
  if (!attempt.status) {
    if (attempt.stream) attempt.stream->triggerTimeout();
    if (attempt.route) attempt.route->triggerTimeout();
    if (attempt.tether) attempt.tether->triggerTimeout();
    countDropped(attempt.status.error().code() == Errc::full ? DropReason::sendBufferFull : DropReason::noPath);
    if (debugEnabled()) log::debug("Anchor {} failed to transfer data: {}", name(), attempt.status.error());
    return;
  }
  attempt.stream->resetTimeout();
  attempt.route->resetTimeout();
  attempt.tether->resetTimeout();
  if (debugEnabled()) log::debug("Anchor {} transferred data to {}", name(), attempt.nextHop);
}

void Anchor::countDropped(DropReason reason) { drops_.add(reason); }

void Anchor::stopEgressers() {
  for (const auto& egresser : egressers_.idle()) egresser->triggerTimeout();
  for (const auto& egresser : egressers_.busy()) egresser->triggerTimeout();
}

}  // namespace tolvar::anchor
