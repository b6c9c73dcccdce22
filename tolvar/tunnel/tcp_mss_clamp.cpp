/*
 * Finds the TCP header in a raw IP packet, walks the options of a SYN and lowers the MSS in place
 * when it is above the limit. clampTcpMss checks the IP layer and hands clampSegment just the TCP
 * bytes, with the limit already reduced by the minimum IP and TCP headers; rewriteMss then changes
 * the value and the checksum together. Every size taken from the packet is checked before it is
 * used as an index, and a failed check leaves the packet untouched. packetSizeForOneSctpPacket
 * computes a packet size suited to be that limit.
 */
#include "tolvar/tunnel/tcp_mss_clamp.h"

#include "tolvar/anchor/data_frame.h"
#include "tolvar/crypto/packet_sealer.h"
#include "tolvar/rtc/sctp_transport.h"

namespace tolvar::tunnel {
namespace {

constexpr uint8_t kTcp = 6;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kTcpHeadersV4 = kIpv4MinHeader + kTcpMinHeader;
constexpr size_t kTcpHeadersV6 = kIpv6Header + kTcpMinHeader;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionMss = 2;
constexpr size_t kChecksumOffset = 16;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void write16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// One's-complement checksum update for one 16-bit word (RFC 1624, eqn. 3).
uint16_t adjustChecksum(uint16_t checksum, uint16_t before, uint16_t after) {
  uint32_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint32_t>(static_cast<uint16_t>(~before)) + after;
  sum = (sum & 0xffff) + (sum >> 16);
  // The first fold can carry again: 0x1ffff becomes 0x10000, which this one turns into 1.
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Writes `mss` at `at` inside the TCP header, adjusting the checksum word
// by word: the option may sit at an odd offset, across two checksum words
// (both inside the header, whose size is a multiple of four).
void rewriteMss(std::span<uint8_t> tcp, size_t at, uint16_t mss) {
  // An option value at 22 touches word 22 alone; at 23 it touches words 22 and 24. The old words
  // must be read before the write, since the update needs both values.
  const size_t first = at & ~size_t{1};
  const size_t last = (at + 1) & ~size_t{1};
  uint16_t before[2] = {};
  for (size_t word = first, i = 0; word <= last; word += 2, ++i) before[i] = read16(&tcp[word]);
  write16(&tcp[at], mss);
  uint16_t checksum = read16(&tcp[kChecksumOffset]);
  for (size_t word = first, i = 0; word <= last; word += 2, ++i) {
    checksum = adjustChecksum(checksum, before[i], read16(&tcp[word]));
  }
  write16(&tcp[kChecksumOffset], checksum);
}

bool clampSegment(std::span<uint8_t> tcp, size_t maxMss) {
  if (tcp.size() < kTcpMinHeader || (tcp[13] & kSyn) == 0) return false;
  const size_t headerSize = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (headerSize < kTcpMinHeader || headerSize > tcp.size()) return false;
  size_t at = kTcpMinHeader;
  while (at < headerSize) {
    const uint8_t kind = tcp[at];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= headerSize) return false;
    const size_t length = tcp[at + 1];
    // A length below 2 would not get past the option's own two bytes, and 0 would loop forever.
    if (length < 2 || at + length > headerSize) return false;
    if (kind == kOptionMss && length == 4) {
      if (read16(&tcp[at + 2]) <= maxMss) return false;
      // The cast loses nothing, as maxMss is below a 16-bit value here.
      rewriteMss(tcp, at + 2, static_cast<uint16_t>(maxMss));
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace

bool clampTcpMss(std::span<uint8_t> packet, size_t maxPacketSize) noexcept {
  if (packet.empty()) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    // A limit of 40 or less would make the subtraction below wrap or leave no payload; 1200 gives
    // an MSS of 1160.
    if (packet.size() < kIpv4MinHeader || maxPacketSize <= kTcpHeadersV4) return false;
    const size_t headerSize = size_t{packet[0] & 0x0fu} * 4;
    const size_t totalSize = read16(&packet[2]);
    // The mask leaves out the don't-fragment bit, so packets carrying it are still clamped.
    const bool fragment = (read16(&packet[6]) & 0x3fff) != 0;  // more fragments, or an offset
    if (packet[9] != kTcp || fragment || headerSize < kIpv4MinHeader || totalSize > packet.size() ||
        headerSize > totalSize) {
      return false;
    }
    return clampSegment(packet.subspan(headerSize, totalSize - headerSize), maxPacketSize - kTcpHeadersV4);
  }
  if (version == 6) {
    if (packet.size() < kIpv6Header || maxPacketSize <= kTcpHeadersV6) return false;
    const size_t payloadSize = read16(&packet[4]);
    if (packet[6] != kTcp || kIpv6Header + payloadSize > packet.size()) return false;
    return clampSegment(packet.subspan(kIpv6Header, payloadSize), maxPacketSize - kTcpHeadersV6);
  }
  return false;
}

// Counts down from the largest message until the sealed and framed size fits; returns 0 if no size
// does.
size_t packetSizeForOneSctpPacket() {
  constexpr size_t kUuidLength = 36;
  size_t size = rtc::kLargestUnfragmentedMessage;
  while (size > 0 &&
         anchor::dataFrameSize(kUuidLength, kUuidLength, crypto::PacketSealer::sealedSize(size)) >
             rtc::kLargestUnfragmentedMessage) {
    --size;
  }
  return size;
}

}  // namespace tolvar::tunnel
