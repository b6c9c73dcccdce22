#pragma once

// Splits what one read of an offloading TUN device carries into packets
// the mesh can send: a TCP super-segment (TSO) into segments no larger than
// `maxPacketSize` (what the MSS clamp lets through, so each fits one SCTP
// packet), a UDP one (USO) into its datagrams, and a packet whose checksum
// the kernel left undone into the same packet with it done.
// Each segment gets its own IP and transport headers with the checksums
// computed from scratch: IPv4 ids counted up, lengths and TCP sequence
// numbers set, PSH and FIN only on the last TCP segment, CWR only on the
// first. Nothing outside `packet` is read; a malformed read yields an error
// and no packets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/tun/virtio_net_header.h"

namespace tolvar::tun {

// Appends the packets of `packet` (the bytes after the header) to `out` and
// returns how many.
Result<size_t> splitSuperSegment(const VirtioNetHeader& header, std::span<const uint8_t> packet, size_t maxPacketSize,
                                 std::vector<std::vector<uint8_t>>& out);

}  // namespace tolvar::tun
