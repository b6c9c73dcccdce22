#pragma once

// Lowers the maximum segment size that TCP SYNs crossing the tunnel
// announce, so that a full-size segment, once framed and sealed, fits one
// SCTP packet instead of two. The device keeps its MTU; only TCP, whose
// ends agree on segment sizes in the handshake, is steered, as VPNs usually
// do ("MSS clamping"). Everything else passes unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvar::tunnel {

// Rewrites the MSS option of a TCP SYN (or SYN-ACK) in an IPv4 or IPv6
// packet (without extension headers) when it announces more than a packet
// of `maxPacketSize` bytes can carry, and corrects the TCP checksum. Returns
// whether the packet changed. Anything else, including a malformed or
// fragmented packet, is left alone; nothing past `packet` is read.
bool clampTcpMss(std::span<uint8_t> packet, size_t maxPacketSize) noexcept;

// The largest IP packet that crosses the mesh in one SCTP packet, for
// anchors whose names are as long as the UUIDs clients use.
size_t packetSizeForOneSctpPacket();

}  // namespace tolvar::tunnel
