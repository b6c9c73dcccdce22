#pragma once

// What a portal changes in its host's network (Linux): IPv4 forwarding, and
// the masquerade of overlay traffic that leaves for public addresses.

#include <string>

#include "tolvar/base/result.h"
#include "tolvar/tun/commands.h"

namespace tolvar::portal {

// Turns IPv4 forwarding on; answers the value it had ("0" or "1").
Result<std::string> enableForwarding();
void restoreForwarding(const std::string& previous);

// The nftables commands that masquerade packets from `overlay` (a network
// text) leaving by `uplink`, and the one that removes them.
std::vector<tun::Command> masqueradeCommands(const std::string& overlay, const std::string& uplink);
tun::Command masqueradeRemovalCommand();

// Removes a masquerade left by a portal killed hard, then adds this one.
Status masquerade(const std::string& overlay, const std::string& uplink);
void stopMasquerade();

}  // namespace tolvar::portal
