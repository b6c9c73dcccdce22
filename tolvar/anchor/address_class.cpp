/*
 * Sorts IP addresses by their leading bytes into private, servable and forged-source ones. Each
 * test first passes the address through unmapped(), so that an IPv4 address written in IPv6 form
 * is judged by the IPv4 rules.
 */
#include "tolvar/anchor/address_class.h"

#include <algorithm>

namespace tolvar::anchor {
namespace {

bool isMappedV4(const std::array<uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) && bytes[10] == 0xff &&
         bytes[11] == 0xff;
}

}  // namespace

netip::Address unmapped(const netip::Address& address) {
  const auto& bytes = address.bytes16();
  if (address.isV4() || !isMappedV4(bytes)) return address;
  return netip::Address::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

bool isPrivate(const netip::Address& address) {
  const netip::Address plain = unmapped(address);
  const auto& b = plain.bytes16();
  if (plain.isV4()) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // Matches fc00::/7, that is a first byte of fc or fd.
  return (b[0] & 0xfe) == 0xfc;
}

bool isServable(const netip::Address& address) {
  const netip::Address plain = unmapped(address);
  const auto& b = plain.bytes16();
  if (plain.isV4()) {
    const bool unspecified = b[12] == 0;
    const bool loopback = b[12] == 127;
    const bool linkLocal = b[12] == 169 && b[13] == 254;
    const bool multicast = (b[12] & 0xf0) == 224;
    const bool broadcast = b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255;
    return !(unspecified || loopback || linkLocal || multicast || broadcast);
  }
  const bool unspecifiedOrLoopback =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && (b[15] == 0 || b[15] == 1);
  // Matches fe80::/10, so the second byte may run from 80 to bf.
  const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool multicast = b[0] == 0xff;
  return !(unspecifiedOrLoopback || linkLocal || multicast);
}

bool isForgedSource(const netip::Address& address) {
  const netip::Address plain = unmapped(address);
  const auto& b = plain.bytes16();
  if (plain.isV4()) {
    const bool unspecified = b[12] == 0;
    const bool loopback = b[12] == 127;
    const bool multicast = (b[12] & 0xf0) == 224;
    const bool broadcast = b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255;
    return unspecified || loopback || multicast || broadcast;
  }
  const bool unspecifiedOrLoopback =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && (b[15] == 0 || b[15] == 1);
  const bool multicast = b[0] == 0xff;
  return unspecifiedOrLoopback || multicast;
}

}  // namespace tolvar::anchor
