/*
 * Opens a TUN device through /dev/net/tun and settles which offloads the kernel accepts; on
 * success the caller owns the descriptor and closes it.
 */
#include "bench/delay/relay_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tolvar/tun/tun_offload_flags.h"

namespace tolvar::bench {

Result<RelayTun> openRelayTun(const std::string& name) {
  // IFNAMSIZ counts the closing NUL, which the zeroed request supplies, so a name of exactly that
  // size is refused.
  if (name.empty() || name.size() >= IFNAMSIZ) return errorf("bad device name \"{}\"", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errorf("cannot open /dev/net/tun: {}", std::strerror(errno));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    // close() may overwrite errno, so the ioctl's error is kept first.
    int error = errno;
    ::close(fd);
    return errorf("cannot create TUN device {}: {}", name, std::strerror(error));
  }
  RelayTun tun{fd, false};
  // With UDP segmentation where the kernel has it, else TCP's alone, else
  // plain packets (the header then only says so).
  for (unsigned offloads : {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6,
                            TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6}) {
    // If both sets are refused, the device is still returned, with offloads false.
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) == 0) {
      tun.offloads = true;
      break;
    }
  }
  return tun;
}

}  // namespace tolvar::bench
