#pragma once

// Policy-routing rules and routes through the kernel's routing netlink
// socket (Linux): the same changes `ip rule` and `ip route` make, without a
// child process (a daemon given CAP_NET_ADMIN keeps it to itself).

#include <cstdint>
#include <optional>

#include "tolvar/base/result.h"

namespace tolvar::tun::netlink {

// A rule that looks up `table` for every packet (AF_INET or AF_INET6):
// `suppressPrefixLength` ignores the table's answers of that prefix length
// or shorter; `notFwmark` makes it skip packets carrying that mark; `uid`
// limits it to sockets of that user. An `unreachable` rule looks up no
// table: the packets it takes are refused.
struct Rule {
  int family = 0;
  uint32_t priority = 0;
  uint32_t table = 0;
  std::optional<uint32_t> suppressPrefixLength;
  std::optional<uint32_t> notFwmark;
  std::optional<uint32_t> uid;
  bool unreachable = false;
};

Status addRule(const Rule& rule);
// Removes one rule of that priority; false when there is none.
Result<bool> deleteRule(int family, uint32_t priority);

// The default route of `table` through the interface (added or replaced).
Status replaceDefaultRoute(int family, uint32_t table, unsigned interfaceIndex);
// A default route of `table` that refuses every packet (added or replaced).
Status replaceUnreachableDefaultRoute(int family, uint32_t table);
// Removes one default route of `table`, of any kind; false when there is none.
Result<bool> deleteDefaultRoute(int family, uint32_t table);

}  // namespace tolvar::tun::netlink
