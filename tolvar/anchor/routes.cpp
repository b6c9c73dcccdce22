// Next-hop discovery: an ARP-like request on the domain topic for a
// destination anchor's signature, answered first by the destination itself
// or by an anchor that offers to relay over a channel open at that moment;
// and the withdrawal of a route by the relay that can no longer forward.
#include "tolvar/anchor/anchor.h"
#include "tolvar/anchor/route.h"
#include "tolvar/anchor/tether.h"
#include "tolvar/log/logger.h"
#include "tolvar/runtime/timer_service.h"
#include "tolvar/wire/frame.h"

namespace tolvar::anchor {

// Looks in the table without a lock first, then takes a lock per destination, so that concurrent
// callers for one destination send a single request while other destinations go ahead.
Result<std::shared_ptr<Route>> Anchor::ARP(const std::string& dst) {
  if (auto route = routes_.find(dst)) return *route;
  auto guard = routeMutexes_.lock(dst, ctx_.token(), runtime::Clock::now() + 2 * timeout_);
  if (!guard) return guard.error().wrap("failed to wait for route to " + dst + ": ");
  // Whoever held the lock before may have just added the route; without this second look each
  // waiting caller would repeat the request.
  if (auto route = routes_.find(dst)) return *route;

  log::debug("Anchor {} is discovering next hop to {}", name(), dst);
  ArpRequest request;
  request.set_signature(dst);
  auto reply = TransmitMsg(domainSignature_, ARP_REQUEST, request.SerializeAsString());
  if (!reply) return std::move(reply).error();
  auto opened = ParseMsg(*reply);
  if (!opened) return std::move(opened).error();
  if (opened->header.type() != ARP_RESPONSE) {
    return errorf("expected ARP response, got {}", static_cast<int>(opened->header.type()));
  }
  ArpResponse response;
  if (auto s = wire::decodeBody(opened->body, response); !s) return std::move(s).error();
  if (response.signature().empty()) return Error("ARP response names no next hop");
  // The next hop is the signature of whoever answered: dst itself when it replied directly,
  // otherwise the anchor that offered to relay.
  return addRoute(dst, response.signature());
}

Result<std::shared_ptr<Route>> Anchor::addRoute(const std::string& dst, const std::string& nextHop) {
  if (!timers_) return Error("anchor is not started");
  auto route = Route::create(weak_from_this(), dst, nextHop, *timers_, cacheTime_);
  routes_.insertOrAssign(dst, route);
  // Each route counts up once here and down once in Route, at its expiry or its destruction,
  // whichever comes first. Replacing an entry thus balances too: the old route counts itself down
  // when its last reference goes.
  if (Metrics_) Metrics_->routeTableSize.inc();
  log::debug("Anchor {} added route to {}, nextHop: {}", name(), dst, nextHop);
  return route;
}

// Refuses when the requester is itself the next hop: if A asks for C and this anchor reaches C
// through A, an offer would send A's frames straight back to it. A route alone is not enough
// either; the tether to the next hop must have an open channel now.
bool Anchor::offersRelay(const std::string& wanted, const std::string& requester) const {
  auto route = routes_.find(wanted);
  if (!route || (*route)->nextHop() == requester) return false;
  auto tether = tethers_.find((*route)->nextHop());
  if (!tether) return false;
  auto channel = (*tether)->dc();
  return channel && channel->isOpen();
}

void Anchor::handleARP(const broker::MqttMessage& request, std::string_view body) {
  const std::string own = name();
  ArpRequest arp;
  if (auto s = wire::decodeBody(body, arp); !s) {
    log::error("Anchor {} failed to unmarshal ARP request: {}", own, s.error());
    return;
  }
  log::debug("Anchor {} received ARP request for {}", own, arp.signature());
  // The requester is whoever the reply goes to.
  const bool relay = offersRelay(arp.signature(), request.responseTopic);
  // The request reaches the whole domain, so an anchor that is neither the destination nor a
  // possible relay stays silent and leaves the answer to others.
  if (!relay && arp.signature() != signature_) return;

  const std::string_view who = relay ? "Anchor" : "Skiv";
  ArpResponse response;
  // Its own signature in both cases, even as a relay: the requester stores it as next hop and so
  // sends its frames here.
  response.set_signature(signature_);
  std::string encoded;
  if (!response.SerializeToString(&encoded)) {
    log::error("{} {} failed to marshal ARP response: {}", who, own, "failed to encode message body");
    return;
  }
  if (auto s = ReplyMsg(request, ARP_RESPONSE, encoded); !s) {
    log::error("{} {} failed to send ARP response: {}", who, own, s.error());
    return;
  }
  if (relay) {
    log::debug("Anchor {} sent ARP response to suggest relay", own);
  } else {
    log::debug("Skiv {} sent ARP response", own);
  }
}

// Names the next hop as well as the destination, so that the receiver can tell whether its present
// route is the one withdrawn.
Status Anchor::ArpUpdate(const std::string& peerSignature, const std::string& dst, const std::string& nextHop) {
  log::debug("Anchor {} is sending ARP update to {}, updating route from {} to {}", name(), peerSignature, nextHop,
             dst);
  tolvar::ArpUpdate update;
  update.set_dst(dst);
  update.set_next_hop(nextHop);
  return SendMsg(peerSignature, ARP_UPDATE, update.SerializeAsString());
}

void Anchor::handleArpUpdate(std::string_view body) {
  const std::string own = name();
  tolvar::ArpUpdate update;
  if (auto s = wire::decodeBody(body, update); !s) {
    log::error("Anchor {} failed to unmarshal ARP update: {}", own, s.error());
    return;
  }
  auto route = routes_.find(update.dst());
  if (!route) {
    log::debug("Anchor {} received ARP update for unknown destination: {}", own, update.dst());
    return;
  }
  // The route may have been replaced since the sender used it. If C is now reached through B, an
  // update naming A concerns the old route and must leave this one alone.
  if ((*route)->nextHop() != update.next_hop()) {
    log::debug("Anchor {} received ARP update for destination {} with next hop {}, expected {}", own, update.dst(),
               update.next_hop(), (*route)->nextHop());
    return;
  }
  (*route)->triggerTimeout();
}

void Anchor::forgetRoutesThrough(const std::string& nextHop) {
  // The routes' own timers still run out later and settle the gauge; a
  // route let go before that settles it as it ends.
  routes_.forEach([&](const std::string& dst, const std::shared_ptr<Route>& route) {
    // Compares the pointer, so a newer route stored for dst since the visit stays. The erase runs
    // inside the walk, which routes_ has to allow.
    if (route->nextHop() == nextHop) routes_.eraseIf(dst, [&](const auto& stored) { return stored == route; });
  });
}

}  // namespace tolvar::anchor
