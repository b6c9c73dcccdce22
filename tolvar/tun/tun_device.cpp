/*
 * Decides from the environment whether offloads are wanted: unset, empty or "00" still means yes.
 */
#include <cstdlib>
#include <string_view>

#include "tolvar/tun/tun_device.h"

namespace tolvar::tun {

bool offloadsWanted() {
  const char* setting = std::getenv("TOLVAR_TUN_OFFLOADS");
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace tolvar::tun
