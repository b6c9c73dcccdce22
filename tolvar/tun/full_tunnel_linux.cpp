#include "tolvar/tun/full_tunnel.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tolvar/log/logger.h"
#include "tolvar/tun/routing_netlink.h"

namespace tolvar::tun {
namespace {

std::string_view familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

void removeFamily(int family) {
  // The tunnel's rules go first: the exemption never goes while they stay.
  for (const uint32_t priority : {kTunnelPriority, kSuppressPriority, kServiceUserEndPriority, kServiceUserPriority}) {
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

netlink::Rule ruleOf(int family, uint32_t priority) {
  netlink::Rule rule;
  rule.family = family;
  rule.priority = priority;
  return rule;
}

// Before the tunnel's rules: the service user's packets take the main
// table's routes, and what main has no route for is refused rather than
// left to fall through into the tunnel.
Status addExemption(int family, const OwnTrafficExemption& exemption) {
  if (!exemption.serviceUid) return success();
  auto toMain = ruleOf(family, kServiceUserPriority);
  toMain.table = 254;  // main
  toMain.uid = exemption.serviceUid;
  if (auto s = netlink::addRule(toMain); !s) return s;
  auto end = ruleOf(family, kServiceUserEndPriority);
  end.uid = exemption.serviceUid;
  end.unreachable = true;
  return netlink::addRule(end);
}

Status addRules(int family, const OwnTrafficExemption& exemption) {
  if (auto s = addExemption(family, exemption); !s) return s;
  auto mainFirst = ruleOf(family, kSuppressPriority);
  mainFirst.table = 254;  // main
  mainFirst.suppressPrefixLength = 0;
  if (auto s = netlink::addRule(mainFirst); !s) return s;
  auto tunnel = ruleOf(family, kTunnelPriority);
  tunnel.table = kTunnelTable;
  tunnel.notFwmark = kOwnTrafficMark;
  return netlink::addRule(tunnel);
}

Status addFamily(int family, unsigned interfaceIndex, const OwnTrafficExemption& exemption) {
  auto added = [&]() -> Status {
    if (auto s = netlink::replaceDefaultRoute(family, kTunnelTable, interfaceIndex); !s) return s;
    return addRules(family, exemption);
  }();
  // Half a set of rules is worse than none.
  if (!added) removeFamily(family);
  return added;
}

// IPv6 that cannot go into the tunnel is refused rather than sent beside
// it: the tunnel's table then holds an unreachable default. Only a system
// without IPv6 at all (nothing to leak) goes on without rules.
Status addIPv6(const std::string& interfaceName, unsigned interfaceIndex, const OwnTrafficExemption& exemption) {
  auto routed = addFamily(AF_INET6, interfaceIndex, exemption);
  if (routed) return routed;
  auto refused = [&]() -> Status {
    if (auto s = netlink::replaceUnreachableDefaultRoute(AF_INET6, kTunnelTable); !s) return s;
    return addRules(AF_INET6, exemption);
  }();
  if (refused) {
    log::warn("IPv6 traffic is blocked while Tolvar TUN {} runs: it cannot be routed through it: {}", interfaceName,
              routed.error());
    return success();
  }
  removeFamily(AF_INET6);
  if (refused.error().text().find(std::strerror(EAFNOSUPPORT)) != std::string::npos) {
    log::info("IPv6 is not available on this system: nothing to route through Tolvar TUN {}", interfaceName);
    return success();
  }
  return errorf("IPv6 traffic can neither be routed through Tolvar TUN {} nor blocked: {}", interfaceName,
                refused.error());
}

}  // namespace

void stopRoutingEverythingThrough() {
  removeFamily(AF_INET);
  removeFamily(AF_INET6);
}

Status routeEverythingThrough(const std::string& interfaceName, const OwnTrafficExemption& exemption) {
  stopRoutingEverythingThrough();
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return errorf("no such network interface {}", interfaceName);
  if (auto s = addFamily(AF_INET, index, exemption); !s) return s.error().wrap(std::string(familyName(AF_INET)) + ": ");
  if (auto s = addIPv6(interfaceName, index, exemption); !s) {
    stopRoutingEverythingThrough();
    return s;
  }
  return success();
}

Status keepRoutingEverythingThrough(const std::string& interfaceName) {
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return errorf("no such network interface {}", interfaceName);
  // The kernel drops a device's IPv4 routes with its last IPv4 address; the
  // IPv6 route (or its unreachable stand-in) stays.
  return netlink::replaceDefaultRoute(AF_INET, kTunnelTable, index);
}

}  // namespace tolvar::tun
