// The adapter's configuration on Linux: its address and prefix, the link up
// (the kernel then routes the overlay network into the adapter), and every
// other destination through it by policy routing (full_tunnel.h). DNS goes
// to the tunnel's server only where systemd-resolved manages the system's
// resolver and takes per-link servers; otherwise it stays with the system's
// resolver: /etc/resolv.conf belongs to whatever manages it and is never
// overwritten.

#include <net/if.h>
#include <unistd.h>

#include <string_view>

#include "tolvar-daemon/daemon/tunnel_network.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/commands.h"
#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/interface_address.h"

namespace tolvar::daemon {
namespace {

constexpr const char* kDnsServer = "1.1.1.1";

// True when systemd-resolved answers the system's queries: resolv.conf is
// its stub (or its copy of the upstream servers), so per-link servers count.
bool resolvedManagesDns() {
  char target[256] = {};
  const ssize_t length = readlink("/etc/resolv.conf", target, sizeof target - 1);
  return length > 0 && std::string_view(target, static_cast<size_t>(length)).find("/run/systemd/resolve/") !=
                           std::string_view::npos;
}

void setDns(const std::string& interfaceName) {
  if (!resolvedManagesDns()) {
    log::info("Left DNS of Tolvar TUN {} to the system's resolver", interfaceName);
    return;
  }
  for (const auto& command : tun::resolvectlSetDns(interfaceName, kDnsServer)) {
    if (auto s = tun::runProgram(command); !s) {
      log::error("failed to configure Tolvar TUN {} DNS: {}", interfaceName, s.error());
      (void)tun::runProgram(tun::resolvectlRevert(interfaceName));
      return;
    }
  }
  log::info("Set Tolvar TUN {} DNS to {}", interfaceName, kDnsServer);
}

Result<unsigned> interfaceIndex(const std::string& interfaceName) {
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return errorf("route ip+net: no such network interface {}", interfaceName);
  return index;
}

}  // namespace

Status prepareDriver() { return success(); }

Status configTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask,
                 int /*prefixLength*/, const std::vector<std::string>& /*ownHosts*/,
                 const tun::OwnTrafficExemption& ownTraffic, std::vector<std::string>& /*pinned*/) {
  if (auto s = tun::setAddressAndUp(interfaceName, ip, netmask); !s) {
    log::error("failed to configure Tolvar TUN {} IP address: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} to {}", interfaceName, ip);
  setDns(interfaceName);
  auto index = interfaceIndex(interfaceName);
  if (!index) {
    log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
    return std::move(index).error();
  }
  log::info("Got Tolvar TUN {} interface index: {}", interfaceName, *index);
  if (auto s = tun::routeEverythingThrough(interfaceName, ownTraffic); !s) {
    log::error("failed to set Tolvar TUN {} as alternate gateway: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} as alternate gateway", interfaceName);
  return success();
}

Status readdressTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask) {
  if (auto s = tun::setAddressAndUp(interfaceName, ip, netmask); !s) {
    log::error("failed to configure Tolvar TUN {} IP address: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} to {}", interfaceName, ip);
  if (auto s = tun::keepRoutingEverythingThrough(interfaceName); !s) {
    log::error("failed to set Tolvar TUN {} as alternate gateway: {}", interfaceName, s.error());
    return s;
  }
  return success();
}

void cleanUp(const std::string& interfaceName, const std::vector<std::string>& /*pinned*/) {
  auto index = interfaceIndex(interfaceName);
  if (!index) log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
  // The rules are removed even without the device: they are this tunnel's,
  // whatever became of it. The address and the overlay route go with the
  // device.
  tun::stopRoutingEverythingThrough();
}

}  // namespace tolvar::daemon
