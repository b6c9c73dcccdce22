// The adapter's configuration on Linux: its address and prefix, the link up
// (the kernel then routes the overlay network into the adapter), and every
// other destination through it by policy routing (full_tunnel.h). DNS stays
// with the system's resolver: /etc/resolv.conf belongs to whatever manages
// it and is never overwritten.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tolvar-daemon/daemon/tunnel_network.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/full_tunnel.h"

namespace tolvar::daemon {
namespace {

Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

Status setIPv4(int socket, const std::string& interfaceName, unsigned long request, const std::string& text) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  address->sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address->sin_addr) != 1) {
    return errorf(Errc::invalid, "not an IPv4 address: {}", text);
  }
  if (ioctl(socket, request, &ifr) < 0) return systemError(request == SIOCSIFADDR ? "SIOCSIFADDR" : "SIOCSIFNETMASK");
  return success();
}

Status setAddressAndUp(const std::string& interfaceName, const std::string& ip, const std::string& netmask) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return systemError("socket");
  auto result = [&]() -> Status {
    if (auto s = setIPv4(socket, interfaceName, SIOCSIFADDR, ip); !s) return s;
    if (auto s = setIPv4(socket, interfaceName, SIOCSIFNETMASK, netmask); !s) return s;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (ioctl(socket, SIOCGIFFLAGS, &ifr) < 0) return systemError("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(socket, SIOCSIFFLAGS, &ifr) < 0) return systemError("SIOCSIFFLAGS");
    return success();
  }();
  ::close(socket);
  return result;
}

Result<unsigned> interfaceIndex(const std::string& interfaceName) {
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) return errorf("route ip+net: no such network interface {}", interfaceName);
  return index;
}

}  // namespace

Status prepareDriver() { return success(); }

Status configTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask,
                 int /*prefixLength*/) {
  if (auto s = setAddressAndUp(interfaceName, ip, netmask); !s) {
    log::error("failed to configure Tolvar TUN {} IP address: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} to {}", interfaceName, ip);
  log::info("Left DNS of Tolvar TUN {} to the system's resolver", interfaceName);
  auto index = interfaceIndex(interfaceName);
  if (!index) {
    log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
    return std::move(index).error();
  }
  log::info("Got Tolvar TUN {} interface index: {}", interfaceName, *index);
  if (auto s = tun::routeEverythingThrough(interfaceName); !s) {
    log::error("failed to set Tolvar TUN {} as alternate gateway: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} as alternate gateway", interfaceName);
  return success();
}

void cleanUp(const std::string& interfaceName) {
  auto index = interfaceIndex(interfaceName);
  if (!index) log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
  // The rules are removed even without the device: they are this tunnel's,
  // whatever became of it. The address and the overlay route go with the
  // device.
  tun::stopRoutingEverythingThrough();
}

}  // namespace tolvar::daemon
