#pragma once

// What the client tunnel asks of the platform around its adapter
// (tunnel_network_<platform>.cpp). Kept free of the anchor's headers so that
// the Windows side compiles with nothing but the system's.

#include <string>

#include "tolvar/base/result.h"

namespace tolvar::daemon {

// Windows: wintun.dll beside the executable, written from the bytes this
// build carries when it is missing. Linux: nothing to do.
Status prepareDriver();

// The adapter's address, DNS server and routes. Failures are logged here;
// the tunnel runs on without them.
Status configTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask,
                 int prefixLength);
// Removes what configTUN added that the adapter does not take with it.
void cleanUp(const std::string& interfaceName);

}  // namespace tolvar::daemon
