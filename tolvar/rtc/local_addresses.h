#pragma once

// The local IP addresses ICE may gather from. libnice has no filter by
// interface name, so the stack enumerates the interfaces itself and hands
// libnice the addresses it keeps.

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::rtc {

struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // IP literal
  bool loopback = false;
  bool linkLocal = false;
};

std::vector<InterfaceAddress> listInterfaceAddresses();

// True when the lower-cased interface name contains `word` (lower-cased).
bool interfaceExcluded(std::string_view interfaceName, std::string_view word);

// Addresses of interfaces that are up, not excluded by `word`, not loopback
// unless allowed, and never IPv6 link-local (those need a scope per peer).
std::vector<std::string> gatherableAddresses(const std::vector<InterfaceAddress>& all, std::string_view word,
                                             bool allowLoopback);

}  // namespace tolvar::rtc
