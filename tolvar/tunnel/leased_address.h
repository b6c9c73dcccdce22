#pragma once

// The overlay address an anchor leased, with its network: what a TUN device
// in front of the anchor is given.

#include "tolvar/anchor/anchor.h"
#include "tolvar/base/result.h"
#include "tolvar/net/netip.h"

namespace tolvar::tunnel {

Result<netip::Prefix> leasedPrefix(const anchor::Anchor& anchor);

}  // namespace tolvar::tunnel
