#pragma once

// What kind of address a stream is asked for: whom it belongs to decides
// who may serve it.

#include "tolvar/net/netip.h"

namespace tolvar::anchor {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// carries; any other address as it is.
netip::Address unmapped(const netip::Address& address);

// RFC 1918 (10/8, 172.16/12, 192.168/16) and RFC 4193 (fc00::/7) ranges.
bool isPrivate(const netip::Address& address);

// False for addresses no single anchor can serve: unspecified, loopback,
// link-local, multicast and the IPv4 broadcast address.
bool isServable(const netip::Address& address);

// True for sources no honest peer sends from: unspecified, loopback,
// multicast and the IPv4 broadcast address. A packet "from" one of them
// would make the receiving kernel believe it came from itself or a group.
bool isForgedSource(const netip::Address& address);

}  // namespace tolvar::anchor
