/*
 * Fills an AnchorStatus by walking the anchor's live state once, from the broker connection
 * through the tables to the drop counts, then sorts four of the lists. One steady-clock reading
 * taken at the start is the reference for the ages. The parts are read one after another while the
 * anchor goes on working, so they need not agree: a route may be listed whose tether is already
 * gone.
 */
#include <algorithm>

#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/egresser.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/stream.h"
#include "tolvar/anchor/tether.h"

namespace tolvar::anchor {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// An entry made after now was read has the later time: with now at 5000 ms and then at 5003 ms the
// difference is -3 ms, which the clamp turns into 0.
milliseconds since(SteadyClock::time_point then, SteadyClock::time_point now) {
  return std::max(milliseconds{0}, duration_cast<milliseconds>(now - then));
}

TetherStatus tetherStatus(Tether& tether, SteadyClock::time_point now) {
  TetherStatus status;
  status.peerSignature = tether.peerSignature();
  const auto& traffic = tether.traffic();
  status.bytesIn = traffic.bytesIn();
  status.bytesOut = traffic.bytesOut();
  status.framesIn = traffic.framesIn();
  status.framesOut = traffic.framesOut();
  status.age = since(tether.createdAt(), now);
  if (traffic.anyReceived()) status.sinceLastFrame = since(traffic.lastFrameIn(), now);
  // disconnect() takes the channel and the connection out of a tether, so one from the snapshot
  // may have lost either. Each is fetched once, and that local copy is both tested and used.
  if (auto channel = tether.dc()) status.channelOpen = channel->isOpen();
  if (auto connection = tether.conn()) {
    status.iceState = std::string(rtc::toString(connection->iceConnectionState()));
    auto path = connection->pathStats();
    status.pair = std::move(path.pair);
    status.roundTrip = path.smoothedRtt;
  } else {
    // Stands both for a connection not yet made and for one already taken down.
    status.iceState = "new";
  }
  return status;
}

}  // namespace

AnchorStatus Anchor::status() const {
  const auto now = SteadyClock::now();
  AnchorStatus status;
  status.name = GetName();
  status.signature = signature_;
  status.domain = GetDomain();
  status.region = GetRegion();
  status.portal = portal_;
  if (auto cidr = GetCIDR()) status.overlayAddress = std::move(*cidr);
  {
    std::lock_guard lock(statusReadMutex_);
    if (brokerConn_) {
      status.brokerConnected = brokerConn_->connected();
      status.brokerSince = brokerConn_->connectedStateSince();
    }
    if (Metrics_) {
      for (const metrics::Gauge* gauge : Metrics_->all()) {
        status.gauges.push_back({.name = gauge->baseName(), .help = gauge->help(), .value = gauge->value()});
      }
    }
  }

  // Each table is copied under its own lock; the entries are then read
  // without any, so the data path never waits for this reader.
  for (auto& [peer, tether] : tethers_.snapshot()) status.tethers.push_back(tetherStatus(*tether, now));
  for (auto& [dst, route] : routes_.snapshot()) {
    status.routes.push_back({.destination = route->dst(), .nextHop = route->nextHop(), .age = since(route->createdAt(), now)});
  }
  for (auto& [ip, stream] : egressStreams_.snapshot()) {
    status.streams.push_back({.address = stream->ip(),
                              .peerSignature = stream->peerSignature(),
                              .requester = true,
                              .age = since(stream->createdAt(), now),
                              .packets = stream->packets()});
  }
  for (auto& [id, stream] : ingressStreams_.snapshot()) {
    status.streams.push_back({.address = stream->ip(),
                              .peerSignature = stream->peerSignature(),
                              .requester = false,
                              .age = since(stream->createdAt(), now),
                              .packets = stream->packets()});
  }
  for (const auto& egresser : egressers_.idle()) {
    status.egressers.push_back({.address = egresser->ip(), .queued = egresser->queued(), .busy = false});
  }
  for (const auto& egresser : egressers_.busy()) {
    status.egressers.push_back({.address = egresser->ip(), .queued = egresser->queued(), .busy = true});
  }
  // Every reason gets an entry, even with a count of zero; this needs the DropReason values to run
  // from 0 without gaps.
  for (size_t i = 0; i < kDropReasonCount; ++i) {
    const auto reason = static_cast<DropReason>(i);
    status.drops.push_back({.reason = std::string(dropReasonName(reason)), .count = drops_.count(reason)});
  }
  status.droppedTotal = drops_.total();

  // Addresses compare as text, so one ending in .10 comes before one ending in .9. The sort is not
  // stable: an egress and an ingress stream for the same address may come in either order.
  std::ranges::sort(status.tethers, {}, &TetherStatus::peerSignature);
  std::ranges::sort(status.routes, {}, &RouteStatus::destination);
  std::ranges::sort(status.streams, {}, &StreamStatus::address);
  std::ranges::sort(status.egressers, {}, &EgresserStatus::address);
  return status;
}

}  // namespace tolvar::anchor
