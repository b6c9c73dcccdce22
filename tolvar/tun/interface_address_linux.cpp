/*
 * Configures an interface through ioctls on a short-lived datagram socket: address, netmask, then
 * flags. The first failure ends the sequence, and steps already taken stay in effect.
 */
#include "tolvar/tun/interface_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvar::tun {
namespace {

Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

Status setIPv4(int socket, const std::string& interfaceName, unsigned long request, const std::string& text) {
  ifreq ifr{};
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(ifr.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
  auto* address = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  address->sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address->sin_addr) != 1) {
    return errorf(Errc::invalid, "not an IPv4 address: {}", text);
  }
  if (ioctl(socket, request, &ifr) < 0) return systemError(request == SIOCSIFADDR ? "SIOCSIFADDR" : "SIOCSIFNETMASK");
  return success();
}

}  // namespace

Status setAddressAndUp(const std::string& interfaceName, const std::string& ip, const std::string& netmask) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return systemError("socket");
  // The lambda lets each early return still reach the close below.
  auto result = [&]() -> Status {
    if (auto s = setIPv4(socket, interfaceName, SIOCSIFADDR, ip); !s) return s;
    // Must follow the address: the kernel sets a mask only on an address that exists, and setting
    // an address gives it a default mask.
    if (auto s = setIPv4(socket, interfaceName, SIOCSIFNETMASK, netmask); !s) return s;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    // Read first, so that the write below adds to the flags already set instead of replacing them.
    if (ioctl(socket, SIOCGIFFLAGS, &ifr) < 0) return systemError("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(socket, SIOCSIFFLAGS, &ifr) < 0) return systemError("SIOCSIFFLAGS");
    return success();
  }();
  ::close(socket);
  return result;
}

}  // namespace tolvar::tun
