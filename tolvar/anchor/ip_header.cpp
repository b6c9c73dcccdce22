/*
 * Picks addresses out of raw packets at the fixed offsets of the IPv4 and IPv6 headers, after
 * checking the length. readDestination reports what is wrong with a packet; readSource has no
 * fault to return and relies on that earlier check.
 */
#include "tolvar/anchor/ip_header.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::anchor {

IpDestination readDestination(std::span<const uint8_t> packet) {
  IpDestination result;
  // An empty packet gets version 0 and so ends as unknownVersion.
  const int version = packet.empty() ? 0 : packet[0] >> 4;
  if (version == 4) {
    constexpr size_t kMinimum = 20;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46
    // gives 24, which a packet of 22 bytes fails.
    const size_t headerLength = packet.empty() ? 0 : size_t{packet[0] & 0x0fu} * 4;
    if (packet.size() < kMinimum) {
      result.fault = IpDestination::Fault::malformed;
      result.reason = fmt::format("header too short: {} bytes", packet.size());
    } else if (headerLength < kMinimum || headerLength > packet.size()) {
      result.fault = IpDestination::Fault::malformed;
      result.reason = fmt::format("invalid header length {} for a packet of {} bytes", headerLength, packet.size());
    } else {
      std::array<uint8_t, 4> bytes{};
      std::copy_n(packet.begin() + 16, 4, bytes.begin());
      result.address = netip::Address::v4(bytes);
    }
    return result;
  }
  if (version == 6) {
    if (packet.size() < 40) {
      result.fault = IpDestination::Fault::malformed;
      result.reason = fmt::format("header too short: {} bytes", packet.size());
    } else {
      std::array<uint8_t, 16> bytes{};
      std::copy_n(packet.begin() + 24, 16, bytes.begin());
      result.address = netip::Address::v6(bytes);
    }
    return result;
  }
  result.fault = IpDestination::Fault::unknownVersion;
  return result;
}

netip::Address readSource(std::span<const uint8_t> packet) {
  if (!packet.empty() && packet[0] >> 4 == 4 && packet.size() >= 20) {
    std::array<uint8_t, 4> bytes{};
    std::copy_n(packet.begin() + 12, 4, bytes.begin());
    return netip::Address::v4(bytes);
  }
  // Whatever is not IPv4 is read as IPv6; below 40 bytes the result stays the all-zero address.
  std::array<uint8_t, 16> bytes{};
  if (packet.size() >= 40) std::copy_n(packet.begin() + 8, 16, bytes.begin());
  return netip::Address::v6(bytes);
}

}  // namespace tolvar::anchor
