#pragma once

// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts in
// front of every packet it reads and expects in front of every packet
// written: how the kernel asks for segmentation (GSO) and checksums it left
// to the reader, and how a writer hands it a super-segment.
// Multi-byte fields are little-endian (the device's legacy byte order on
// the little-endian machines this code runs on, written out explicitly).

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvar::tun {

inline constexpr size_t kVirtioNetHeaderSize = 10;

struct VirtioNetHeader {
  // The checksum from checksumStart to the end is left to the reader; its
  // field, checksumOffset bytes further, holds the pseudo-header's sum.
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoUdp = 3;  // IP fragmentation of UDP: never asked for
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;
  // The sender's congestion-window-reduced flag: only the first segment
  // carries TCP's CWR.
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;
  uint16_t gsoSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  bool operator==(const VirtioNetHeader&) const = default;

  static VirtioNetHeader decode(std::span<const uint8_t, kVirtioNetHeaderSize> bytes) noexcept {
    auto le16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    return {bytes[0], bytes[1], le16(2), le16(4), le16(6), le16(8)};
  }

  void encode(std::span<uint8_t, kVirtioNetHeaderSize> bytes) const noexcept {
    auto le16 = [&](size_t at, uint16_t value) {
      bytes[at] = static_cast<uint8_t>(value);
      bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    bytes[0] = flags;
    bytes[1] = gsoType;
    le16(2, headerLength);
    le16(4, gsoSize);
    le16(6, checksumStart);
    le16(8, checksumOffset);
  }
};

}  // namespace tolvar::tun
