// The relay's TUN device: packets routed into it are read with their
// virtio-net header, so the kernel may hand over TCP (and, where it can,
// UDP) super-segments of up to 64 KiB that go back out as they came; one
// read then carries dozens of wire packets.
#pragma once

#include <string>

#include "tolvar/base/result.h"

namespace tolvar::bench {

struct RelayTun {
  int fd = -1;
  bool offloads = false;  // the kernel took TUNSETOFFLOAD
};

// Opens (creates) the TUN device `name`, non-blocking.
Result<RelayTun> openRelayTun(const std::string& name);

// The largest read: a virtio-net header and a 64 KiB packet.
inline constexpr size_t kLargestRead = 10 + 65535;

}  // namespace tolvar::bench
