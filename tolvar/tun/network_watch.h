#pragma once

// Tells when the machine's network changed under the tunnel: an address
// came or went, or the main table's default route changed (a Wi-Fi roam, a
// new uplink, a resume on another network). Connections bound to the old
// path are then better made again at once than left to time out. Changes on
// the tunnels' own devices (names containing "tolvar") do not count.
//
// Linux: the kernel's routing netlink groups. Windows: not watched (the
// connections' own time-outs notice a dead path).

#include <chrono>
#include <functional>
#include <memory>

#include "tolvar/base/result.h"

namespace tolvar::tun {

class NetworkWatch {
 public:
  // Calls `changed` on a thread of its own once a burst of changes has been
  // quiet for `settle`.
  static Result<std::unique_ptr<NetworkWatch>> start(std::function<void()> changed,
                                                     std::chrono::milliseconds settle);
  virtual ~NetworkWatch() = default;
};

}  // namespace tolvar::tun
