#pragma once

// The Internet checksum (RFC 1071) of IP, TCP and UDP headers, for the
// packets the offload code builds or completes itself.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvar::tun {

// Adds `bytes` as big-endian 16-bit words (an odd last byte padded with
// zero) to `sum`, without folding; sums of up to 64 KiB never overflow.
uint64_t addChecksumWords(std::span<const uint8_t> bytes, uint64_t sum = 0) noexcept;

// Folds a running sum into 16 bits (not complemented).
uint16_t foldChecksum(uint64_t sum) noexcept;

// The TCP/UDP pseudo-header's sum: both addresses of the IP header at the
// front of `packet` (IPv4 or IPv6, the version taken from its first byte),
// the protocol and the transport length.
uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t transportLength) noexcept;

// The IPv4 header checksum of `header` written into its place.
void writeIpv4HeaderChecksum(std::span<uint8_t> header) noexcept;

}  // namespace tolvar::tun
