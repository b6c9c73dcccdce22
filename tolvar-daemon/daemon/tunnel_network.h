#pragma once

// What the client tunnel asks of the platform around its adapter
// (tunnel_network_<platform>.cpp). Kept free of the anchor's headers so that
// the Windows side compiles with nothing but the system's.

#include <string>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/tun/own_traffic.h"

namespace tolvar::daemon {

// Windows: wintun.dll beside the executable, written from the bytes this
// build carries when it is missing. Linux: nothing to do.
Status prepareDriver();

// The adapter's address, DNS server and routes. Failures are logged here;
// the tunnel runs on without them.
//
// `ownHosts` are the names and addresses the anchor itself reaches (API
// server, broker, STUN/TURN): they must never be reached through the
// tunnel. Linux keeps them out by the mark on the daemon's sockets, or by
// the rules of `ownTraffic` on the service user's uid. Windows
// pins each of their addresses to the route it took before the tunnel came
// (a host route through the previous gateway) and lists them in `pinned`;
// the tethers' sockets there are bound to the physical interfaces'
// addresses, which Windows (a strong host for sending) keeps on those
// interfaces anyway.
Status configTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask,
                 int prefixLength, const std::vector<std::string>& ownHosts, const tun::OwnTrafficExemption& ownTraffic,
                 std::vector<std::string>& pinned);
// A new lease on an adapter that configTUN set up: its address, and the
// tunnel's default route again where the change took it away. The rules
// that keep the machine's traffic inside the tunnel stay throughout.
Status readdressTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask);
// Removes what configTUN added that the adapter does not take with it.
void cleanUp(const std::string& interfaceName, const std::vector<std::string>& pinned);

}  // namespace tolvar::daemon
