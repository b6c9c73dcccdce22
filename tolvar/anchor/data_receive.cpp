// Data frames arriving on tethers' channels, handled on the tether's rtc
// loop thread in the order they arrive: one parse, then either an open and
// a put on the inbound queue (a frame for this anchor; the packets of one
// round of the loop go on together) or a send on the next hop's channel (a
// frame to relay). Nothing here waits: a full inbound queue
// parks the packet for a task, and a relay that has to discover its route or
// tether leaves a copy of the frame with the relay discoveries, which run on
// a pool of their own so that they never hold up this anchor's own. Updates
// to the sending peer go out from tasks, at most one per peer, identifier
// and interval.
#include <vector>

#include "tolvar/anchor/address_class.h"
#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/ip_header.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/crypto/uuid.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor {
namespace {

bool debugEnabled() { return log::logger().enabled(log::Level::Debug); }

std::string limitKey(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + id.size() + 1);
  key.append(kind).append("|").append(id);
  return key;
}

// The IPv4 broadcast address of the overlay subnet.
bool isSubnetBroadcast(const netip::Address& address, const netip::Network* subnet) {
  if (!subnet || !address.isV4() || !subnet->address().isV4() || !subnet->contains(address)) return false;
  const auto& b = address.bytes16();
  const uint32_t value = uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
  const int hostBits = 32 - subnet->prefixLength();
  if (hostBits <= 1) return false;
  const uint32_t hostMask = hostBits >= 32 ? ~uint32_t{0} : (uint32_t{1} << hostBits) - 1;
  return (value & hostMask) == hostMask;
}

}  // namespace

void Anchor::receiveData(const std::shared_ptr<Tether>& tether, std::span<const std::byte> frame) {
  tether->resetTimeout();
  tether->traffic().received(frame.size());
  if (options_.onDataFrame) options_.onDataFrame(tether->peerSignature(), frame);
  auto parsed = parseDataFrame(frame);
  if (parsed.fault == DataFrameFault::header) {
    if (updateLimiter_.allow(tether->peerSignature(), "header")) {
      log::error("Anchor {} failed to unmarshal data message header", name());
    }
    countDropped(DropReason::malformedFrame);
    return;
  }
  if (parsed.fault == DataFrameFault::body) {
    if (updateLimiter_.allow(tether->peerSignature(), "body")) {
      log::error("Anchor {} failed to unmarshal data message body", name());
    }
    countDropped(DropReason::malformedFrame);
    return;
  }
  if (parsed.view.dst == signature_) {
    deliverLocally(*tether, parsed.view);
  } else {
    relay(tether, parsed.view, frame);
  }
}

void Anchor::deliverLocally(Tether& tether, const DataFrameView& view) {
  // Our stream identifiers are UUID texts: anything else names no stream
  // of ours, and is dropped before it is looked up, held or echoed.
  if (!crypto::isUuidText(view.streamID)) {
    countDropped(DropReason::badStreamId);
    return;
  }
  auto& inbox = tether.inbox();
  auto stream = inbox.lastStream;
  if (!stream || stream->expired() || stream->id() != view.streamID) {
    auto found = ingressStreams_.find(std::string(view.streamID));
    if (!found) {
      inbox.lastStream = nullptr;
      countDropped(DropReason::noIngressStream);
      if (updateLimiter_.allow(tether.peerSignature(), limitKey("stream", view.streamID))) {
        log::error("Anchor {} tether to {} has no ingress stream for {}", name(), tether.peerSignature(),
                   view.streamID);
        streamUpdateSoon(tether.peerSignature(), std::string(view.streamID));
      }
      return;
    }
    stream = std::move(*found);
    inbox.lastStream = stream;
  }

  Packet packet(crypto::PacketOpener::openedSize(view.encryptedData.size()));
  auto opened = stream->open(view.encryptedData, packet);
  if (!opened) {
    countDropped(DropReason::undecryptable);
    if (updateLimiter_.allow(tether.peerSignature(), limitKey("decrypt", view.streamID))) {
      log::error("Anchor {} failed to decrypt data", name());
      streamUpdateSoon(tether.peerSignature(), std::string(view.streamID));
    }
    return;
  }
  packet.resize(*opened);
  // A stream serves one address: a packet under its key for any other
  // address (a peer granted a public address writing into the owner's local
  // network, say) is not this stream's to deliver.
  auto destination = readDestination(packet);
  if (destination.fault != IpDestination::Fault::none || !destination.address.sameAs(stream->address())) {
    if (updateLimiter_.allow(tether.peerSignature(), limitKey("foreign", view.streamID))) {
      log::error("Anchor {} dropped data from {} on stream {}: it is not addressed to {}", name(),
                 tether.peerSignature(), stream->id(), stream->ip());
    }
    countDropped(DropReason::foreignDestination);
    return;
  }
  // No honest peer sends from these; delivered, they would make this
  // machine's kernel take the packet for one of its own or a group's.
  const auto source = readSource(packet);
  const auto own = ip_.load();
  if (isForgedSource(source) || (own && source.sameAs(*own)) || isSubnetBroadcast(source, subnet_.load().get())) {
    if (updateLimiter_.allow(tether.peerSignature(), limitKey("source", view.streamID))) {
      log::error("Anchor {} dropped data from {} on stream {}: its source {} cannot be a peer's", name(),
                 tether.peerSignature(), stream->id(), source.toString());
    }
    countDropped(DropReason::forgedSource);
    return;
  }
  stream->resetTimeout();
  enqueueInOrder(tether, std::move(packet));
  if (debugEnabled()) log::debug("Anchor {} received data from {}", name(), tether.peerSignature());
}

void Anchor::enqueueInOrder(Tether& tether, Packet&& packet) {
  auto& received = tether.inbox().received;
  received.push_back(std::move(packet));
  // A long round hands on what it has so far: what waits for its end stays
  // small.
  if (received.size() >= kReceiveRoundBound) endReceiveRound(tether);
}

void Anchor::endReceiveRound(Tether& tether) {
  auto& inbox = tether.inbox();
  auto& received = inbox.received;
  if (received.empty()) return;
  const size_t queued =
      inbox.hasParked.load(std::memory_order_acquire) ? 0 : inboundQueue_.tryPushMany(std::span(received));
  for (size_t i = queued; i < received.size(); ++i) park(tether, std::move(received[i]));
  received.clear();
}

void Anchor::park(Tether& tether, Packet&& packet) {
  auto& inbox = tether.inbox();
  // Parked packets are bounded by their bytes with everything else the
  // receive path holds for later.
  const size_t size = packet.size();
  if (queuedFrameBytes_.fetch_add(size) + size > kMaxQueuedFrameBytes) {
    queuedFrameBytes_.fetch_sub(size);
    countDropped(DropReason::heldBytesBound);
    return;
  }
  std::lock_guard lock(inbox.parkedMutex);
  inbox.parked.push_back(std::move(packet));
  inbox.hasParked.store(true, std::memory_order_release);
  if (inbox.draining) return;
  inbox.draining = true;
  if (!tasks_ || !tasks_->submit([self = weak_from_this(), weak = tether.weak_from_this()] {
        auto anchor = self.lock();
        auto tether = weak.lock();
        if (anchor && tether) anchor->drainParked(*tether);
      })) {
    // The next frame tries again.
    inbox.draining = false;
  }
}

void Anchor::drainParked(Tether& tether) {
  auto& inbox = tether.inbox();
  const auto token = ctx_.token();
  for (;;) {
    Packet packet;
    {
      std::lock_guard lock(inbox.parkedMutex);
      if (inbox.parked.empty() || token.cancelled()) {
        for (const auto& dropped : inbox.parked) queuedFrameBytes_.fetch_sub(dropped.size());
        inbox.parked.clear();
        inbox.hasParked.store(false, std::memory_order_release);
        inbox.draining = false;
        return;
      }
      packet = std::move(inbox.parked.front());
      inbox.parked.pop_front();
    }
    queuedFrameBytes_.fetch_sub(packet.size());
    // Waits for room as long as the anchor lives.
    if (!inboundQueue_.push(std::move(packet), token, runtime::noDeadline())) countDropped(DropReason::inboundQueueClosed);
  }
}

void Anchor::relay(const std::shared_ptr<Tether>& from, const DataFrameView& view, std::span<const std::byte> frame) {
  // Signatures are a few dozen bytes: a longer destination names nobody.
  if (view.dst.size() > kMaxSignatureBytes) {
    countDropped(DropReason::badRelayDestination);
    return;
  }
  const std::string dst(view.dst);
  if (auto route = routes_.find(dst)) {
    if (auto next = tethers_.find((*route)->nextHop())) {
      relayOn(*from, dst, **route, **next, frame, nullptr);
      return;
    }
  }
  // ARP and RTC may wait for the broker: the frame waits for a relay
  // discovery, within its bounds and the byte bound of everything held for
  // later.
  const size_t size = frame.size();
  if (!relayDiscovery_ || queuedFrameBytes_.fetch_add(size) + size > kMaxQueuedFrameBytes) {
    queuedFrameBytes_.fetch_sub(size);
    countDropped(DropReason::heldBytesBound);
    return;
  }
  RelayDiscoveries::Waiting waiting{from->weak_from_this(), from->peerSignature(),
                                    std::vector<std::byte>(frame.begin(), frame.end())};
  switch (relayDiscoveries_.admit(dst, waiting)) {
    case RelayDiscoveries::Admission::wait:
      return;
    case RelayDiscoveries::Admission::discover:
      if (!relayDiscovery_->submit([self = weak_from_this(), dst] {
            if (auto anchor = self.lock()) anchor->discoverForRelay(dst);
          })) {
        for (auto& dropped : relayDiscoveries_.finish(dst, false)) {
          queuedFrameBytes_.fetch_sub(dropped.frame.size());
          countDropped(DropReason::noPath);
        }
      }
      return;
    case RelayDiscoveries::Admission::unreachable:
      queuedFrameBytes_.fetch_sub(size);
      relayFailed(*from, dst, "failed to find route for", dst);
      return;
    case RelayDiscoveries::Admission::refused:
      queuedFrameBytes_.fetch_sub(size);
      countDropped(DropReason::relayBound);
      if (updateLimiter_.allow(from->peerSignature(), "relay-bound")) {
        log::warn("Anchor {} drops frames from {} to relay: too many of its destinations are being looked for",
                  name(), from->peerSignature());
      }
      return;
  }
}

void Anchor::discoverForRelay(const std::string& dst) {
  std::shared_ptr<Route> route;
  std::shared_ptr<Tether> next;
  std::string_view failure;
  std::string subject = dst;
  if (auto found = ARP(dst); !found) {
    failure = "failed to find route for";
  } else {
    route = std::move(*found);
    subject = route->nextHop();
    if (auto tether = RTC(route->nextHop()); !tether) {
      failure = "failed to find tether to";
    } else {
      next = std::move(*tether);
    }
  }
  // Only a destination that nobody answered for is remembered: a next hop
  // whose tether failed may well connect for the next frame.
  const bool unreachable = !route;
  for (auto& waiting : relayDiscoveries_.finish(dst, unreachable)) {
    queuedFrameBytes_.fetch_sub(waiting.frame.size());
    auto from = waiting.from.lock();
    if (!from) continue;
    if (next) {
      relayOn(*from, dst, *route, *next, waiting.frame, &waiting.frame);
    } else {
      relayFailed(*from, dst, failure, subject);
    }
  }
}

void Anchor::relayOn(Tether& from, const std::string& dst, const Route& route, Tether& next,
                     std::span<const std::byte> frame, std::vector<std::byte>* owned) {
  const std::string& nextHop = route.nextHop();
  // Two routes that point at each other would bounce the frame until they
  // expire: the sender is told that this way is closed instead.
  if (nextHop == from.peerSignature()) {
    relayFailed(from, dst, "failed to relay data to", nextHop, ": the route leads back to it");
    return;
  }
  auto channel = next.dc();
  if (!channel) {
    relayFailed(from, dst, "has no data channel for", nextHop);
    return;
  }
  if (!channel->isOpen()) {
    relayFailed(from, dst, "has no open data channel for", nextHop);
    return;
  }
  const size_t size = frame.size();
  auto sent = owned ? channel->send(std::move(*owned)) : channel->send(frame);
  if (!sent) {
    // Back-pressure on the next hop drops the frame; the route is fine.
    if (sent.error().code() == Errc::full) {
      countDropped(DropReason::sendBufferFull);
      return;
    }
    relayFailed(from, dst, "failed to relay data to", nextHop);
    return;
  }
  next.traffic().sent(size);
  if (debugEnabled()) log::debug("Anchor {} relayed data to {}", name(), nextHop);
}

void Anchor::relayFailed(Tether& from, const std::string& dst, std::string_view what, const std::string& subject,
                         std::string_view detail) {
  countDropped(DropReason::noPath);
  if (!updateLimiter_.allow(from.peerSignature(), limitKey("arp", dst))) return;
  log::error("Anchor {} {} {}{}", name(), what, subject, detail);
  if (!tasks_) return;
  (void)tasks_->submit([self = weak_from_this(), peer = from.peerSignature(), dst] {
    if (auto anchor = self.lock()) (void)anchor->ArpUpdate(peer, dst, anchor->signature_);
  });
}

void Anchor::streamUpdateSoon(const std::string& peerSignature, std::string id) {
  if (!tasks_) return;
  (void)tasks_->submit([self = weak_from_this(), peerSignature, id = std::move(id)] {
    if (auto anchor = self.lock()) (void)anchor->StreamUpdate(peerSignature, id);
  });
}

}  // namespace tolvar::anchor
