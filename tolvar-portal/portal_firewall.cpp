/*
 * Builds nft scripts as text and runs none of them. All three scripts take the table's name from
 * tableName, so an update or a removal reaches the table that tableScript made for the same
 * device. The update script relies on that table and its sets being there. Names and networks go
 * into the text without escaping, so interface names have to pass isPlainInterfaceName first.
 */
#include "tolvar-portal/portal_firewall.h"

#include <fmt/format.h>

namespace tolvar::portal {
namespace {

constexpr std::string_view kTablePrefix = "tolvar_portal_";

// Interface names are quoted and networks are not: eth0 and eth1 become "eth0", "eth1". Callers
// leave out the whole add element line for an empty list.
std::string quotedList(const std::vector<std::string>& items, bool quote) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += quote ? fmt::format("\"{}\"", item) : item;
  }
  return out;
}

}  // namespace

std::string tableName(const std::string& device) { return std::string(kTablePrefix) + device; }

bool isPortalTable(const std::string& table) { return table.starts_with(kTablePrefix); }

bool isPlainInterfaceName(const std::string& name) {
  // The kernel's limit is 16 bytes with the closing zero, hence 15. "." and ".." consist of
  // allowed characters but would name directories in a /proc/sys path.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::string tableScript(const ForwardingPlan& plan) {
  const std::string table = "inet " + tableName(plan.device);
  const std::string device = fmt::format("\"{}\"", plan.device);
  std::string script = fmt::format("add table {}\n", table);
  script += fmt::format("add set {} exported {{ type ipv4_addr; flags interval; }}\n", table);
  if (!plan.exported.empty()) {
    script += fmt::format("add element {} exported {{ {} }}\n", table, quotedList(plan.exported, false));
  }
  script += fmt::format("add set {} {} {{ type ifname; }}\n", table, kTurnedOnSet);
  if (!plan.turnedOn.empty()) {
    script += fmt::format("add element {} {} {{ {} }}\n", table, kTurnedOnSet, quotedList(plan.turnedOn, true));
  }
  script += fmt::format("add chain {} forward {{ type filter hook forward priority filter; policy accept; }}\n",
                        table);
  const auto rule = [&](const std::string& text) { script += fmt::format("add rule {} forward {}\n", table, text); };
  rule(fmt::format("iifname {} ip daddr @exported accept", device));
  if (!plan.exit.empty()) {
    rule(fmt::format("iifname {} oifname \"{}\" ip daddr != {{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 }} accept",
                     device, plan.exit));
  }
  rule(fmt::format("oifname {} ct state established,related accept", device));
  rule(fmt::format("iifname {} drop", device));
  rule(fmt::format("oifname {} drop", device));
  // Every portal's device name contains "tolvar": another portal's replies
  // through an interface both turned on are that portal's to judge.
  rule(fmt::format("iifname @{} oifname != \"tolvar*\" drop", kTurnedOnSet));
  if (!plan.exit.empty()) {
    script += fmt::format("add chain {} postrouting {{ type nat hook postrouting priority srcnat; policy accept; }}\n",
                          table);
    // Looks at the source and the interface, not the destination, so an exported network behind
    // the exit interface sees the masqueraded address too.
    script += fmt::format("add rule {} postrouting ip saddr {} oifname \"{}\" masquerade\n", table, plan.overlay,
                          plan.exit);
  }
  return script;
}

std::string exportedUpdateScript(const std::string& device, const std::vector<std::string>& exported,
                                 const std::vector<std::string>& turnedOn) {
  const std::string table = "inet " + tableName(device);
  // Flushing first drops networks no longer exported; with an empty list the set simply stays
  // empty. The turned-on set is only added to, since those interfaces keep their forwarding until
  // the portal stops.
  std::string script = fmt::format("flush set {} exported\n", table);
  if (!exported.empty()) script += fmt::format("add element {} exported {{ {} }}\n", table, quotedList(exported, false));
  if (!turnedOn.empty()) {
    script += fmt::format("add element {} {} {{ {} }}\n", table, kTurnedOnSet, quotedList(turnedOn, true));
  }
  return script;
}

std::string tableRemovalScript(const std::string& device) {
  // nft reports an error when the table does not exist, so the caller has to expect that.
  return fmt::format("delete table inet {}\n", tableName(device));
}

}  // namespace tolvar::portal
