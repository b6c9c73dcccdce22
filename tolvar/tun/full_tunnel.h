#pragma once

// Full-tunnel routing on Linux, the way known to work for VPNs there: a
// routing table of the tunnel's own holds the default route into the
// device; a rule sends every packet that is not marked as the daemon's own
// traffic to that table; and a rule before it lets the main table answer
// first for anything more specific than a default route (the local
// networks, the loopback, the host routes). Every socket of the daemon
// carries the mark from its creation: the kernel puts it there for the
// daemon's own cgroup (own_traffic.h), so its traffic to the API server,
// the broker, STUN/TURN and every tether's peer, and its DNS lookups for
// them, never enter the tunnel.
//
// A daemon run as a service user of its own is kept out by its uid instead
// (OwnTrafficExemption): before those two rules, one sends that user's
// packets to the main table, and one after it refuses what the main table
// has no route for, so that nothing of that user falls through into the
// tunnel. They come and go with the tunnel's own, the uid rules first.
//
// A daemon killed hard leaves the two rules behind but not the route: the
// kernel drops routes through a device that is gone, so the rules then find
// an empty table and fall through to the main one. The next start removes
// them first. The changes go to the kernel over netlink, so no child
// process needs the daemon's CAP_NET_ADMIN.

#include <string>

#include "tolvar/base/result.h"
#include "tolvar/tun/own_traffic.h"

namespace tolvar::tun {

inline constexpr unsigned kTunnelTable = 0x7476;  // 29814
inline constexpr unsigned kOwnTrafficMark = 0x7476;
// Rule priorities: after the local table (0), before the main table (32766).
inline constexpr unsigned kServiceUserPriority = 5206;
inline constexpr unsigned kServiceUserEndPriority = 5207;
inline constexpr unsigned kSuppressPriority = 5208;
inline constexpr unsigned kTunnelPriority = 5209;

// Removes the rules and routes of an earlier tunnel (its own or one killed
// hard), then adds them for this one. IPv6 that cannot be routed into the
// device is blocked (an unreachable default in the tunnel's table); a start
// where it can be neither fails, with nothing left in place. A family's
// tunnel rules are never in place without its exemption's.
Status routeEverythingThrough(const std::string& interfaceName, const OwnTrafficExemption& exemption);
// Puts the tunnel's IPv4 default route back after the device's address
// changed (a new lease), leaving the rules as they are: the machine's
// traffic never goes beside the tunnel meanwhile.
Status keepRoutingEverythingThrough(const std::string& interfaceName);
// Removes them; never fails (what is not there is not removed).
void stopRoutingEverythingThrough();

}  // namespace tolvar::tun
