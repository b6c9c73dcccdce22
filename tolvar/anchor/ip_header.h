#pragma once

// What the data path reads of a packet's IPv4 or IPv6 header: the
// destination address (the outbound dispatcher, the receiver) and the source
// (the receiver).

#include <cstdint>
#include <span>
#include <string>

#include "tolvar/net/netip.h"

namespace tolvar::anchor {

struct IpDestination {
  enum class Fault { none, unknownVersion, malformed };
  Fault fault = Fault::none;
  std::string reason;  // for malformed
  netip::Address address;
};

// Never reads past the packet. IPv4: at least 20 bytes and the header
// length its IHL field gives; IPv6: at least 40 bytes.
IpDestination readDestination(std::span<const uint8_t> packet);

// The source address of a packet whose destination read without a fault.
netip::Address readSource(std::span<const uint8_t> packet);

}  // namespace tolvar::anchor
