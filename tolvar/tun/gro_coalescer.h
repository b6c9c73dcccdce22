#pragma once

// Merges the in-order TCP segments of one flow that arrive in one batch
// into one super-segment for an offloading TUN device, which hands it to
// the kernel's TCP (or forwards it) as one packet: receive offload done in
// user space. Segments merge when they share addresses and ports, follow
// each other in sequence, carry the same ACK, the same flags (PSH allowed
// on the last only) and the same options (none, or timestamps, byte for
// byte), have no IP options or fragments and a valid checksum, and all but
// the last carry as much payload as the first. Everything else is written
// as it came, with a header that asks nothing of the kernel. A flow's
// packets keep their order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvar::tun {

struct CoalescedBatch {
  // Frames written, and how many of them merge two or more segments.
  size_t frames = 0;
  size_t superSegments = 0;
};

// Appends one frame per packet or super-segment to `frames`: `headroom`
// bytes of zero, a virtio-net header, the packet.
CoalescedBatch coalesceSegments(std::span<const std::vector<uint8_t>> packets, size_t headroom,
                                std::vector<std::vector<uint8_t>>& frames);

}  // namespace tolvar::tun
