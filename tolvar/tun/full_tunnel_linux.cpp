#include "tolvar/tun/full_tunnel.h"

namespace tolvar::tun {

std::vector<Command> fullTunnelCommands(const std::string& interfaceName) {
  const std::string table = std::to_string(kTunnelTable);
  return {
      {"ip", {"-4", "route", "replace", "default", "dev", interfaceName, "table", table}},
      {"ip", {"-4", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority",
              std::to_string(kSuppressPriority)}},
      {"ip", {"-4", "rule", "add", "not", "fwmark", std::to_string(kOwnTrafficMark), "table", table, "priority",
              std::to_string(kTunnelPriority)}},
  };
}

std::vector<Command> fullTunnelRemovalCommands() {
  return {
      {"ip", {"-4", "rule", "del", "priority", std::to_string(kTunnelPriority)}},
      {"ip", {"-4", "rule", "del", "priority", std::to_string(kSuppressPriority)}},
      {"ip", {"-4", "route", "flush", "table", std::to_string(kTunnelTable)}},
  };
}

void stopRoutingEverythingThrough() {
  for (const auto& command : fullTunnelRemovalCommands()) {
    // A rule added twice (by an earlier tunnel killed between its two adds
    // and this one) is deleted until none is left; a bound keeps a refusing
    // `ip` from looping.
    for (int i = 0; i < 8 && runProgram(command); ++i) {
    }
  }
}

Status routeEverythingThrough(const std::string& interfaceName) {
  stopRoutingEverythingThrough();
  for (const auto& command : fullTunnelCommands(interfaceName)) {
    if (auto s = runProgram(command); !s) {
      // Half a set of rules is worse than none.
      stopRoutingEverythingThrough();
      return s.error().wrap(describe(command) + ": ");
    }
  }
  return success();
}

}  // namespace tolvar::tun
