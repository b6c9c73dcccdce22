#pragma once

// The IPv4 address of an interface and its link state (Linux).

#include <string>

#include "tolvar/base/result.h"

namespace tolvar::tun {

// Gives `interfaceName` the address `ip` with `netmask` (dotted texts) and
// brings its link up; the kernel then routes the address's network into it.
Status setAddressAndUp(const std::string& interfaceName, const std::string& ip, const std::string& netmask);

}  // namespace tolvar::tun
