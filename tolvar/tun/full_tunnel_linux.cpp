#include "tolvar/tun/full_tunnel.h"

#include "tolvar/log/logger.h"

namespace tolvar::tun {
namespace {

// The same rules and route for each address family: "-4" or "-6".
std::vector<Command> addCommands(const std::string& family, const std::string& interfaceName) {
  const std::string table = std::to_string(kTunnelTable);
  return {
      {"ip", {family, "route", "replace", "default", "dev", interfaceName, "table", table}},
      {"ip", {family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority",
              std::to_string(kSuppressPriority)}},
      {"ip", {family, "rule", "add", "not", "fwmark", std::to_string(kOwnTrafficMark), "table", table, "priority",
              std::to_string(kTunnelPriority)}},
  };
}

std::vector<Command> removalCommands(const std::string& family) {
  return {
      {"ip", {family, "rule", "del", "priority", std::to_string(kTunnelPriority)}},
      {"ip", {family, "rule", "del", "priority", std::to_string(kSuppressPriority)}},
      {"ip", {family, "route", "flush", "table", std::to_string(kTunnelTable)}},
  };
}

void removeFamily(const std::string& family) {
  for (const auto& command : removalCommands(family)) {
    // A rule added twice (by an earlier tunnel killed between its two adds
    // and this one) is deleted until none is left; a bound keeps a refusing
    // `ip` from looping.
    for (int i = 0; i < 8 && runProgram(command); ++i) {
    }
  }
}

Status addFamily(const std::string& family, const std::string& interfaceName) {
  for (const auto& command : addCommands(family, interfaceName)) {
    if (auto s = runProgram(command); !s) {
      // Half a set of rules is worse than none.
      removeFamily(family);
      return s.error().wrap(describe(command) + ": ");
    }
  }
  return success();
}

}  // namespace

std::vector<Command> fullTunnelCommands(const std::string& interfaceName) {
  auto commands = addCommands("-4", interfaceName);
  for (auto& command : addCommands("-6", interfaceName)) commands.push_back(std::move(command));
  return commands;
}

std::vector<Command> fullTunnelRemovalCommands() {
  auto commands = removalCommands("-4");
  for (auto& command : removalCommands("-6")) commands.push_back(std::move(command));
  return commands;
}

void stopRoutingEverythingThrough() {
  removeFamily("-4");
  removeFamily("-6");
}

Status routeEverythingThrough(const std::string& interfaceName) {
  stopRoutingEverythingThrough();
  if (auto s = addFamily("-4", interfaceName); !s) return s;
  // IPv6 goes into the tunnel too, or it would leave beside it. A system
  // without IPv6 has nothing to route.
  if (auto s = addFamily("-6", interfaceName); !s) {
    log::warn("IPv6 traffic is not routed through Tolvar TUN {}: {}", interfaceName, s.error());
  }
  return success();
}

}  // namespace tolvar::tun
