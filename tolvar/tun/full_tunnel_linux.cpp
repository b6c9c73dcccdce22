#include "tolvar/tun/full_tunnel.h"

#include <net/if.h>
#include <sys/socket.h>

#include "tolvar/log/logger.h"
#include "tolvar/tun/routing_netlink.h"

namespace tolvar::tun {
namespace {

std::string_view familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

void removeFamily(int family) {
  for (const uint32_t priority : {kTunnelPriority, kSuppressPriority}) {
    // A rule added twice (by an earlier tunnel killed between its two adds
    // and this one) is deleted until none is left; a bound keeps a kernel
    // that keeps saying yes from looping.
    for (int i = 0; i < 8; ++i) {
      auto removed = netlink::deleteRule(family, priority);
      if (!removed || !*removed) break;
    }
  }
  for (int i = 0; i < 8; ++i) {
    auto removed = netlink::deleteDefaultRoute(family, kTunnelTable);
    if (!removed || !*removed) break;
  }
}

Status addFamily(int family, unsigned interfaceIndex) {
  auto added = [&]() -> Status {
    if (auto s = netlink::replaceDefaultRoute(family, kTunnelTable, interfaceIndex); !s) return s;
    if (auto s = netlink::addRule({.family = family, .priority = kSuppressPriority, .table = 254 /* main */,
                                   .suppressPrefixLength = 0, .notFwmark = std::nullopt});
        !s) {
      return s;
    }
    return netlink::addRule(
        {.family = family, .priority = kTunnelPriority, .table = kTunnelTable, .suppressPrefixLength = std::nullopt, .notFwmark = kOwnTrafficMark});
  }();
  // Half a set of rules is worse than none.
  if (!added) removeFamily(family);
  return added;
}

}  // namespace

void stopRoutingEverythingThrough() {
  removeFamily(AF_INET);
  removeFamily(AF_INET6);
}

Status routeEverythingThrough(const std::string& interfaceName) {
  stopRoutingEverythingThrough();
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return errorf("no such network interface {}", interfaceName);
  if (auto s = addFamily(AF_INET, index); !s) return s.error().wrap(std::string(familyName(AF_INET)) + ": ");
  // IPv6 goes into the tunnel too, or it would leave beside it. A system
  // without IPv6 has nothing to route.
  if (auto s = addFamily(AF_INET6, index); !s) {
    log::warn("IPv6 traffic is not routed through Tolvar TUN {}: {}", interfaceName, s.error());
  }
  return success();
}

}  // namespace tolvar::tun
