/*
 * Turns the system's interface list into the address strings ICE may use: one step records every
 * IPv4 and IPv6 address of the interfaces that are up, and a second, which makes no system calls,
 * filters that list by name and flags.
 */
#include "tolvar/rtc/local_addresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ifaddrs.h>
#include <net/if.h>

namespace tolvar::rtc {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The unsigned parameter matters: std::tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::vector<InterfaceAddress> listInterfaceAddresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  // To the caller, failure looks like a host without addresses.
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address are legal, so the null test must precede reading sa_family.
    if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP)) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress address;
    address.interfaceName = entry->ifa_name ? entry->ifa_name : "";
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
      // IPv4 entries keep false here, so 169.254.x.x passes the later filter.
      address.linkLocal = IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    address.address = text;
    result.push_back(std::move(address));
  }
  freeifaddrs(list);
  return result;
}

bool interfaceExcluded(std::string_view interfaceName, std::string_view word) {
  // find("") matches at 0, so an empty word would otherwise exclude every interface.
  if (word.empty()) return false;
  // Matches anywhere in the name: "eth" excludes "eth0" and "veth1".
  return lowerCase(interfaceName).find(lowerCase(word)) != std::string::npos;
}

std::vector<std::string> gatherableAddresses(const std::vector<InterfaceAddress>& all, std::string_view word,
                                             bool allowLoopback) {
  std::vector<std::string> kept;
  for (const auto& entry : all) {
    if (interfaceExcluded(entry.interfaceName, word)) continue;
    if (entry.loopback && !allowLoopback) continue;
    if (entry.linkLocal) continue;
    // An address found on two interfaces is kept once, at its first position.
    if (std::find(kept.begin(), kept.end(), entry.address) == kept.end()) kept.push_back(entry.address);
  }
  return kept;
}

}  // namespace tolvar::rtc
