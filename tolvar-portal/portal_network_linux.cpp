#include <fstream>

#include "tolvar-portal/portal_network.h"

namespace tolvar::portal {
namespace {

constexpr const char* kForwardingPath = "/proc/sys/net/ipv4/ip_forward";
// The table holds nothing but the portal's masquerade, so removing it
// removes exactly that.
constexpr const char* kTable = "tolvar_portal";

}  // namespace

Result<std::string> enableForwarding() {
  std::string previous;
  {
    std::ifstream in(kForwardingPath);
    if (!(in >> previous)) return errorf("reading {} failed", kForwardingPath);
  }
  if (previous != "1") {
    std::ofstream out(kForwardingPath);
    if (!(out << "1\n") || !out.flush()) return errorf("writing {} failed (needs CAP_NET_ADMIN)", kForwardingPath);
  }
  return previous;
}

void restoreForwarding(const std::string& previous) {
  if (previous == "1") return;
  std::ofstream out(kForwardingPath);
  out << previous << '\n';
}

std::vector<tun::Command> masqueradeCommands(const std::string& overlay, const std::string& uplink) {
  return {
      {"nft", {"add", "table", "ip", kTable}},
      {"nft", {"add", "chain", "ip", kTable, "postrouting", "{", "type", "nat", "hook", "postrouting", "priority",
               "srcnat", ";", "}"}},
      {"nft", {"add", "rule", "ip", kTable, "postrouting", "ip", "saddr", overlay, "oifname", uplink, "masquerade"}},
  };
}

tun::Command masqueradeRemovalCommand() { return {"nft", {"delete", "table", "ip", kTable}}; }

void stopMasquerade() { (void)tun::runProgram(masqueradeRemovalCommand()); }

Status masquerade(const std::string& overlay, const std::string& uplink) {
  stopMasquerade();
  for (const auto& command : masqueradeCommands(overlay, uplink)) {
    if (auto s = tun::runProgram(command); !s) {
      stopMasquerade();
      return s.error().wrap(tun::describe(command) + ": ");
    }
  }
  return success();
}

}  // namespace tolvar::portal
