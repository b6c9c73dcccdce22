// Data frames arriving on tethers' channels, handled on the tether's rtc
// loop thread in the order they arrive: one parse, then either an open and
// a put on the inbound queue (a frame for this anchor) or a send on the next
// hop's channel (a frame to relay). Nothing here waits: a full inbound queue
// parks the packet for a task, and a relay that has to discover its route or
// tether hands a copy of the frame to the discovery pool. Updates to the
// sending peer go out from tasks, at most one per peer, identifier and
// interval.
#include <vector>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/data_frame.h"
#include "tolvar/anchor/ip_header.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/task_pool.h"

namespace tolvar::anchor {
namespace {

bool debugEnabled() { return log::logger().enabled(log::Level::Debug); }

std::string limitKey(std::string_view kind, std::string_view peer, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + peer.size() + id.size() + 2);
  key.append(kind).append("|").append(peer).append("|").append(id);
  return key;
}

}  // namespace

void Anchor::receiveData(const std::shared_ptr<Tether>& tether, std::span<const std::byte> frame) {
  tether->resetTimeout();
  if (options_.onDataFrame) options_.onDataFrame(tether->peerSignature(), frame);
  auto parsed = parseDataFrame(frame);
  if (parsed.fault == DataFrameFault::header) {
    if (updateLimiter_.allow(limitKey("header", tether->peerSignature(), ""))) {
      log::error("Anchor {} failed to unmarshal data message header", name());
    }
    return;
  }
  if (parsed.fault == DataFrameFault::body) {
    if (updateLimiter_.allow(limitKey("body", tether->peerSignature(), ""))) {
      log::error("Anchor {} failed to unmarshal data message body", name());
    }
    return;
  }
  if (parsed.view.dst == signature_) {
    deliverLocally(*tether, parsed.view);
  } else {
    relay(tether, parsed.view, frame);
  }
}

void Anchor::deliverLocally(Tether& tether, const DataFrameView& view) {
  auto& inbox = tether.inbox();
  auto stream = inbox.lastStream;
  if (!stream || stream->expired() || stream->id() != view.streamID) {
    auto found = ingressStreams_.find(std::string(view.streamID));
    if (!found) {
      inbox.lastStream = nullptr;
      if (updateLimiter_.allow(limitKey("stream", tether.peerSignature(), view.streamID))) {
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
    if (updateLimiter_.allow(limitKey("decrypt", tether.peerSignature(), view.streamID))) {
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
    if (updateLimiter_.allow(limitKey("foreign", tether.peerSignature(), view.streamID))) {
      log::error("Anchor {} dropped data from {} on stream {}: it is not addressed to {}", name(),
                 tether.peerSignature(), stream->id(), stream->ip());
    }
    return;
  }
  stream->resetTimeout();
  enqueueInOrder(tether, std::move(packet));
  if (debugEnabled()) log::debug("Anchor {} received data from {}", name(), tether.peerSignature());
}

void Anchor::enqueueInOrder(Tether& tether, Packet&& packet) {
  auto& inbox = tether.inbox();
  if (!inbox.hasParked.load(std::memory_order_acquire) && inboundQueue_.tryPush(std::move(packet))) return;
  // Parked packets are bounded by their bytes with everything else the
  // receive path holds for later.
  const size_t size = packet.size();
  if (queuedFrameBytes_.fetch_add(size) + size > kMaxQueuedFrameBytes) {
    queuedFrameBytes_.fetch_sub(size);
    countDropped();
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
    if (!inboundQueue_.push(std::move(packet), token, runtime::noDeadline())) countDropped();
  }
}

void Anchor::relay(const std::shared_ptr<Tether>& from, const DataFrameView& view, std::span<const std::byte> frame) {
  const std::string dst(view.dst);
  if (auto route = routes_.find(dst)) {
    if (auto next = tethers_.find((*route)->nextHop())) {
      relayOn(*from, dst, **route, **next, frame, nullptr);
      return;
    }
  }
  // ARP and RTC may wait for the broker: the frame waits on the discovery
  // pool, within the byte bound of everything held for later.
  const size_t size = frame.size();
  if (!discovery_ || queuedFrameBytes_.fetch_add(size) + size > kMaxQueuedFrameBytes) {
    queuedFrameBytes_.fetch_sub(size);
    countDropped();
    return;
  }
  std::vector<std::byte> copy(frame.begin(), frame.end());
  auto job = [self = weak_from_this(), weak = from->weak_from_this(), dst, copy = std::move(copy)]() mutable {
    auto anchor = self.lock();
    if (!anchor) return;
    anchor->queuedFrameBytes_.fetch_sub(copy.size());
    if (auto tether = weak.lock()) anchor->relayAfterDiscovery(*tether, dst, std::move(copy));
  };
  if (!discovery_->submit(std::move(job))) {
    queuedFrameBytes_.fetch_sub(size);
    countDropped();
  }
}

void Anchor::relayAfterDiscovery(Tether& from, const std::string& dst, std::vector<std::byte> frame) {
  auto route = ARP(dst);
  if (!route) {
    relayFailed(from, dst, "failed to find route for", dst);
    return;
  }
  auto next = RTC((*route)->nextHop());
  if (!next) {
    relayFailed(from, dst, "failed to find tether to", (*route)->nextHop());
    return;
  }
  relayOn(from, dst, **route, **next, frame, &frame);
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
  auto sent = owned ? channel->send(std::move(*owned)) : channel->send(frame);
  if (!sent) {
    // Back-pressure on the next hop drops the frame; the route is fine.
    if (sent.error().code() == Errc::full) {
      countDropped();
      return;
    }
    relayFailed(from, dst, "failed to relay data to", nextHop);
    return;
  }
  if (debugEnabled()) log::debug("Anchor {} relayed data to {}", name(), nextHop);
}

void Anchor::relayFailed(Tether& from, const std::string& dst, std::string_view what, const std::string& subject,
                         std::string_view detail) {
  if (!updateLimiter_.allow(limitKey("arp", from.peerSignature(), dst))) return;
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
