/*
 * Builds complete IP packets byte by byte, reads their fields back, and turns a finished packet
 * into the half-checksummed form an offloading device hands over. The builders write the IP header
 * first, append the transport part and compute its checksum last, since that sum covers the bytes
 * written before it. The same summing helpers serve to fill checksums in and to verify them, so
 * they stay independent of the code under test. Nothing here checks bounds: readers expect a
 * packet that holds at least the headers they look into.
 */
#pragma once

// IPv4/IPv6 TCP and UDP packets for the offload tests, and a checksum
// routine of the tests' own (byte pairs, folded at the end) that checks
// what the code under test computed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tolvar/tun/virtio_net_header.h"

namespace tolvar::tun::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kCwr = 0x80;

// Fields are in network order, high byte first. The caller must make sure that `at` + 1 lies
// within the bytes.
inline uint16_t get16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{get16(bytes, at)} << 16 | get16(bytes, at + 2);
}
inline void put16(std::span<uint8_t> bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}
inline void put32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  put16(bytes, at, static_cast<uint16_t>(value >> 16));
  put16(bytes, at + 2, static_cast<uint16_t>(value));
}

// Sum of byte pairs, carries folded once at the end.
inline uint32_t pairSum(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  // A last byte without a partner counts as the high half of a pair, as if a zero followed. When
  // sums are chained through `sum`, the earlier parts must therefore have even length. 32 bits are
  // enough for a full packet: 32768 pairs of 0xffff stay below 2^32.
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < bytes.size()) sum += bytes[i + 1];
  }
  return sum;
}
// Folding once can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Reads the first byte, so the packet must not be empty. Whatever is not version 6 is treated as
// IPv4 by the helpers below.
inline bool isV6(std::span<const uint8_t> packet) { return packet[0] >> 4 == 6; }
// The low four bits count 32-bit words: 0x45 gives 20 bytes, and 0x46, with four bytes of options,
// gives 24.
inline size_t ipHeaderSize(std::span<const uint8_t> packet) {
  return isV6(packet) ? 40 : size_t{packet[0] & 0x0fu} * 4;
}
// For IPv6 this is the fixed header's next-header byte; extension headers are not followed.
inline uint8_t protocolOf(std::span<const uint8_t> packet) { return isV6(packet) ? packet[6] : packet[9]; }

// Protocol and length go in as plain numbers, which folds to the same result as their 16-bit
// fields would. The addresses are 32 bytes from offset 8 in IPv6 and 8 bytes from offset 12 in
// IPv4.
inline uint32_t pseudoSum(std::span<const uint8_t> packet, size_t transportLength) {
  uint32_t sum = protocolOf(packet) + static_cast<uint32_t>(transportLength);
  return isV6(packet) ? pairSum(packet.subspan(8, 32), sum) : pairSum(packet.subspan(12, 8), sum);
}

// Whether the TCP or UDP checksum of a whole packet holds.
inline bool transportChecksumHolds(std::span<const uint8_t> packet) {
  const size_t ip = ipHeaderSize(packet);
  const auto transport = packet.subspan(ip);
  // The sum includes the stored checksum, the complement of all the rest, so an intact packet
  // folds to 0xffff.
  return fold(pairSum(transport, pseudoSum(packet, transport.size()))) == 0xffff;
}
inline bool ipv4ChecksumHolds(std::span<const uint8_t> packet) {
  // IPv6 has no header checksum, so there is nothing that could fail.
  return isV6(packet) || fold(pairSum(packet.first(ipHeaderSize(packet)))) == 0xffff;
}

inline void setTransportChecksum(Bytes& packet) {
  const size_t ip = ipHeaderSize(packet);
  const size_t field = ip + (protocolOf(packet) == 6 ? 16 : 6);
  // The field lies within the summed bytes and has to be zero first, or its old value would be
  // counted.
  put16(packet, field, 0);
  const auto transport = std::span<const uint8_t>(packet).subspan(ip);
  uint16_t sum = static_cast<uint16_t>(~fold(pairSum(transport, pseudoSum(packet, transport.size()))));
  // In UDP a zero field means that no checksum was computed, so a computed zero is written as
  // 0xffff, its equal in ones' complement.
  if (sum == 0 && protocolOf(packet) == 17) sum = 0xffff;
  put16(packet, field, sum);
}
inline void setIpv4Checksum(Bytes& packet) {
  if (isV6(packet)) return;
  put16(packet, 10, 0);
  put16(packet, 10, static_cast<uint16_t>(~fold(pairSum(std::span<const uint8_t>(packet).first(ipHeaderSize(packet))))));
}

// An IP header for `protocol` with `transportLength` bytes behind it.
inline Bytes ipHeader(bool v6, uint8_t protocol, size_t transportLength, uint16_t id = 0x1234, uint8_t ttl = 64,
                      Bytes ipv4Options = {}) {
  // The id and the IPv4 options have no place in this header and are ignored.
  if (v6) {
    Bytes header(40);
    header[0] = 0x60;
    put16(header, 4, static_cast<uint16_t>(transportLength));
    header[6] = protocol;
    header[7] = ttl;
    const uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    std::copy(std::begin(src), std::end(src), header.begin() + 8);
    std::copy(std::begin(dst), std::end(dst), header.begin() + 24);
    return header;
  }
  Bytes header(20 + ipv4Options.size());
  // Options must fill whole words, because the length is stored in words: 20 / 4 gives 0x45.
  header[0] = static_cast<uint8_t>(0x40 | header.size() / 4);
  put16(header, 2, static_cast<uint16_t>(header.size() + transportLength));
  put16(header, 4, id);
  header[6] = 0x40;  // don't fragment
  header[8] = ttl;
  header[9] = protocol;
  const uint8_t addresses[] = {100, 64, 0, 2, 192, 168, 77, 10};
  std::copy(std::begin(addresses), std::end(addresses), header.begin() + 12);
  std::copy(ipv4Options.begin(), ipv4Options.end(), header.begin() + 20);
  // Comes last, as it covers the addresses and options copied just above.
  setIpv4Checksum(header);
  return header;
}

// The defaults describe a valid bare ACK, so a test names only the fields it cares about.
// Designated initializers must follow the order of declaration.
struct Tcp {
  bool v6 = false;
  uint16_t srcPort = 40000;
  uint16_t dstPort = 80;
  uint32_t seq = 1000;
  uint32_t ack = 7000;
  uint8_t flags = kAck;
  uint16_t window = 512;
  Bytes options{};  // whole words
  Bytes payload{};
  uint16_t id = 0x1234;
  uint8_t ttl = 64;
  Bytes ipv4Options{};
};

// The TCP packet with every checksum right.
inline Bytes tcpPacket(const Tcp& t) {
  const size_t tcpLength = 20 + t.options.size() + t.payload.size();
  Bytes packet = ipHeader(t.v6, 6, tcpLength, t.id, t.ttl, t.ipv4Options);
  const size_t at = packet.size();
  packet.resize(at + tcpLength);
  // Taken after the resize, which may move the bytes and would leave an earlier span dangling.
  std::span<uint8_t> tcp = std::span(packet).subspan(at);
  put16(tcp, 0, t.srcPort);
  put16(tcp, 2, t.dstPort);
  put32(tcp, 4, t.seq);
  put32(tcp, 8, t.ack);
  // The header length in words sits in the upper four bits: with twelve bytes of options, 32 / 4 =
  // 8 gives 0x80.
  tcp[12] = static_cast<uint8_t>((20 + t.options.size()) / 4 << 4);
  tcp[13] = t.flags;
  put16(tcp, 14, t.window);
  std::copy(t.options.begin(), t.options.end(), tcp.begin() + 20);
  std::copy(t.payload.begin(), t.payload.end(), tcp.begin() + 20 + static_cast<std::ptrdiff_t>(t.options.size()));
  setTransportChecksum(packet);
  return packet;
}

inline Bytes udpPacket(bool v6, const Bytes& payload, uint16_t id = 0x1234) {
  Bytes packet = ipHeader(v6, 17, 8 + payload.size(), id);
  const size_t at = packet.size();
  packet.resize(at + 8 + payload.size());
  std::span<uint8_t> udp = std::span(packet).subspan(at);
  put16(udp, 0, 5353);
  put16(udp, 2, 4500);
  put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  setTransportChecksum(packet);
  return packet;
}

// `count` bytes that differ from position to position, starting at `seed`.
inline Bytes pattern(size_t count, uint8_t seed = 0) {
  Bytes bytes(count);
  // Multiples of 7 alone repeat every 256 bytes. Adding i >> 8 shifts each block by one, so byte
  // 256 is seed + 1 and not seed, and a payload misplaced by 256 bytes shows.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Twelve bytes, padding included, which bring the TCP header to 32.
inline const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};

// A packet as an offloading device reads it: its transport checksum left to
// the reader (the field holds the pseudo-header's sum), with the header
// that says so.
struct Offloaded {
  VirtioNetHeader header;
  Bytes packet;
};
inline Offloaded leaveChecksum(Bytes packet, uint8_t gsoType, uint16_t gsoSize) {
  const size_t ip = ipHeaderSize(packet);
  const bool tcp = protocolOf(packet) == 6;
  const size_t field = ip + (tcp ? 16 : 6);
  const size_t transport = packet.size() - ip;
  // Stored without the complement, so that summing the transport bytes, this field included, and
  // complementing gives the finished checksum. The length in it is that of the whole
  // super-segment, so a splitter has to account for each segment's own.
  put16(packet, field, fold(pseudoSum(packet, transport)));
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.gsoType = gsoType;
  // Covers the IP and transport headers together: 20 + 20 = 40 for plain TCP over IPv4, and a
  // fixed 8 bytes after IP for UDP.
  header.headerLength = static_cast<uint16_t>(ip + (tcp ? size_t{static_cast<uint8_t>(packet[ip + 12] >> 4)} * 4 : 8));
  header.gsoSize = gsoSize;
  header.checksumStart = static_cast<uint16_t>(ip);
  header.checksumOffset = static_cast<uint16_t>(tcp ? 16 : 6);
  return {header, std::move(packet)};
}

}  // namespace tolvar::tun::testing
