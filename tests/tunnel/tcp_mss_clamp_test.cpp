/*
 * Checks that the clamp lowers the MSS option of a TCP SYN in place and leaves other packets as
 * they were. Packets are built byte by byte, and their checksums are computed here from scratch,
 * so an error in the clamp's own checksum update cannot hide. Two tables cover packets that must
 * change and packets that must not, and truncated copies cover short buffers. The last test ties
 * the clamp's packet size to the real framing and sealing overhead.
 */
#include "tolvar/tunnel/tcp_mss_clamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvar/anchor/data_frame.h"
#include "tolvar/crypto/packet_sealer.h"
#include "tolvar/rtc/sctp_transport.h"

namespace tolvar::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order: the bytes 0x05, 0xb4 read as 0x05b4, which is 1460.
uint16_t read16(const Bytes& bytes, size_t at) { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }

// The TCP checksum over the pseudo-header and the segment, computed from
// scratch: zero when the stored checksum is right.
uint16_t checksumResidue(const Bytes& packet) {
  const bool v6 = packet[0] >> 4 == 6;
  // The low half of an IPv4 packet's first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  // The IPv6 header is always 40.
  const size_t ipHeader = v6 ? 40 : size_t{packet[0] & 0x0fu} * 4;
  // The IPv6 length field leaves out the fixed header, while the IPv4 one counts it, hence the
  // subtraction.
  const size_t segment = v6 ? read16(packet, 4) : read16(packet, 2) - ipHeader;
  uint32_t sum = 0;
  auto add = [&](size_t from, size_t count) {
    for (size_t i = 0; i < count; i += 2) {
      // Adds big-endian 16-bit words. A last odd byte counts as the high half of a word whose low
      // half is zero.
      sum += static_cast<uint32_t>(packet[from + i] << 8) + (i + 1 < count ? packet[from + i + 1] : 0);
    }
  };
  if (v6) {
    // The source and destination addresses: bytes 8 to 39 in IPv6, 12 to 19 in IPv4.
    add(8, 32);
  } else {
    add(12, 8);
  }
  // The rest of the pseudo-header: TCP's protocol number 6 and the segment's length.
  sum += 6 + static_cast<uint32_t>(segment);
  add(ipHeader, segment);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // With the right checksum in place the folded sum is 0xffff, so its complement is zero.
  return static_cast<uint16_t>(~sum);
}

// The field is zeroed first because the sum runs over it too. The residue of that packet is then
// exactly the value to store.
void setChecksum(Bytes& packet) {
  const size_t tcp = packet[0] >> 4 == 6 ? 40 : size_t{packet[0] & 0x0fu} * 4;
  packet[tcp + 16] = packet[tcp + 17] = 0;
  const uint16_t checksum = checksumResidue(packet);
  packet[tcp + 16] = static_cast<uint8_t>(checksum >> 8);
  packet[tcp + 17] = static_cast<uint8_t>(checksum);
}

// A TCP segment with `options` (padded to whole words) and a few bytes of
// payload, in IPv4 or IPv6, with a correct checksum.
Bytes tcpPacket(bool v6, uint8_t flags, Bytes options) {
  while (options.size() % 4 != 0) options.push_back(0);
  // Three bytes make the segment's length odd, so each checksum here also covers the padded last
  // byte.
  const Bytes payload = {'h', 'i', '!'};
  const size_t ipHeader = v6 ? 40 : 20;
  const size_t tcpHeader = 20 + options.size();
  Bytes packet(ipHeader + tcpHeader + payload.size());
  if (v6) {
    packet[0] = 0x60;
    packet[4] = static_cast<uint8_t>((tcpHeader + payload.size()) >> 8);
    packet[5] = static_cast<uint8_t>(tcpHeader + payload.size());
    packet[6] = 6;
    packet[7] = 64;
    for (size_t i = 8; i < 40; ++i) packet[i] = static_cast<uint8_t>(0x20 + i);
  } else {
    // Version 4 with a header of five words. The IPv4 header checksum stays zero: the TCP checksum
    // does not cover it, and a new MSS leaves the IP header as it is.
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 6;
    const uint8_t addresses[] = {100, 64, 0, 2, 192, 168, 77, 10};
    std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
  }
  uint8_t* tcp = packet.data() + ipHeader;
  tcp[0] = 0xc3;  // ports and sequence numbers: anything
  tcp[1] = 0x51;
  tcp[3] = 80;
  tcp[4] = 0x12;
  tcp[9] = 0x34;
  // The header length in words, in the upper half of the byte: with the 20 option bytes of
  // kLinuxSyn it is 40 / 4 = 10, stored as 0xa0.
  tcp[12] = static_cast<uint8_t>(tcpHeader / 4 << 4);
  tcp[13] = flags;
  tcp[14] = 0xfa;
  std::copy(options.begin(), options.end(), tcp + 20);
  std::copy(payload.begin(), payload.end(), tcp + tcpHeader);
  // Must come last, since the sum covers the ports, flags, options and payload written above.
  setChecksum(packet);
  return packet;
}

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kSynAck = 0x12;
constexpr uint8_t kAck = 0x10;
const Bytes kMss1460 = {2, 4, 0x05, 0xb4};
// What Linux sends: MSS, SACK permitted, timestamps, NOP, window scale.
const Bytes kLinuxSyn = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7};
// A NOP first puts the MSS value at an odd offset, across two checksum words.
const Bytes kOddMss = {1, 2, 4, 0x05, 0xb4, 1, 1, 1};

TEST(TcpMssClamp, ASynAnnouncingTooMuchIsLoweredToWhatFitsAndStaysValid) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t flags;
    Bytes options;
    size_t mssAt;  // offset of the MSS value in the packet
    // The largest packet less the IP and TCP headers without options: 1133 - 40 = 1093 for IPv4
    // and 1133 - 60 = 1073 for IPv6. The value's offset is the same header sum plus two for the
    // option's kind and length, 42 or 62, and one more after a leading NOP.
    uint16_t expected;
  };
  const size_t max = 1133;
  const Case cases[] = {
      {"IPv4 SYN", false, kSyn, kMss1460, 42, max - 40},
      {"IPv4 SYN as Linux sends it", false, kSyn, kLinuxSyn, 42, max - 40},
      {"IPv4 SYN-ACK, MSS at an odd offset", false, kSynAck, kOddMss, 43, max - 40},
      {"IPv6 SYN-ACK", true, kSynAck, kLinuxSyn, 62, max - 60},
      {"IPv6 SYN, MSS at an odd offset", true, kSyn, kOddMss, 63, max - 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = tcpPacket(c.v6, c.flags, c.options);
    const Bytes before = packet;
    EXPECT_TRUE(clampTcpMss(packet, max));
    EXPECT_EQ(read16(packet, c.mssAt), c.expected);
    EXPECT_EQ(checksumResidue(packet), 0);
    // Nothing else moved.
    for (size_t i = 0; i < packet.size(); ++i) {
      if (i == c.mssAt || i == c.mssAt + 1) continue;
      // The checksum sits 16 bytes into the TCP header, at 36 in IPv4 and 56 in IPv6. It has to
      // change with the MSS, so it is left out of the comparison.
      const size_t checksum = (c.v6 ? 40 : 20) + 16;
      if (i == checksum || i == checksum + 1) continue;
      EXPECT_EQ(packet[i], before[i]) << "byte " << i;
    }
  }
}

TEST(TcpMssClamp, EverythingElsePassesUnchanged) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes small = tcpPacket(false, kSyn, {2, 4, 0x02, 0x18});  // 536
  Bytes ack = tcpPacket(false, kAck, kMss1460);
  Bytes udp = tcpPacket(false, kSyn, kMss1460);
  // This and the edits below come after the checksum was set and do not renew it; the test only
  // asks that the bytes stay as they are.
  udp[9] = 17;
  Bytes fragment = tcpPacket(false, kSyn, kMss1460);
  fragment[6] = 0x20;  // more fragments
  Bytes extension = tcpPacket(true, kSyn, kMss1460);
  extension[6] = 0;  // a hop-by-hop header first
  Bytes noMss = tcpPacket(false, kSyn, {1, 1, 4, 2});
  // Kind 0 ends the option list, so the bytes after it are not an MSS option even though they look
  // like one.
  Bytes endFirst = tcpPacket(false, kSyn, {0, 2, 4, 0x05, 0xb4});
  // A parser that steps ahead by an option's length would stay here for ever on a length of zero.
  Bytes zeroLength = tcpPacket(false, kSyn, {8, 0, 2, 4, 0x05, 0xb4});
  // The option of kind 8 claims 9 bytes where only 6 of the 8 option bytes are left.
  Bytes runsPast = tcpPacket(false, kSyn, {1, 1, 8, 9, 2, 4, 0x05, 0xb4});
  Bytes mssOfWrongLength = tcpPacket(false, kSyn, {2, 6, 0x05, 0xb4, 0, 0});
  Bytes longerThanBuffer = tcpPacket(false, kSyn, kMss1460);
  // The buffer holds 20 + 24 + 3 = 47 bytes, and the header now claims 48.
  longerThanBuffer[3] += 1;
  Bytes dataOffsetPastEnd = tcpPacket(false, kSyn, kMss1460);
  // Fifteen words are 60 bytes of TCP header, but the segment has only 27.
  dataOffsetPastEnd[20 + 12] = 0xf0;
  Bytes ipHeaderPastEnd = tcpPacket(false, kSyn, kMss1460);
  ipHeaderPastEnd[0] = 0x4f;
  Bytes version5 = tcpPacket(false, kSyn, kMss1460);
  version5[0] = 0x55;
  const Case cases[] = {
      {"an MSS already small enough", small},
      {"a segment without SYN", ack},
      {"UDP", udp},
      {"an IPv4 fragment", fragment},
      {"IPv6 with an extension header", extension},
      {"a SYN without MSS", noMss},
      {"options ended before the MSS", endFirst},
      {"an option of length zero", zeroLength},
      {"an option running past the header", runsPast},
      {"an MSS option of the wrong length", mssOfWrongLength},
      {"a total length past the buffer", longerThanBuffer},
      {"a TCP data offset past the segment", dataOffsetPastEnd},
      {"an IPv4 header length past the packet", ipHeaderPastEnd},
      {"an unknown IP version", version5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    EXPECT_FALSE(clampTcpMss(packet, 1133));
    EXPECT_EQ(packet, c.packet);
  }
}

// Every prefix of a SYN, each in a buffer of exactly its size, so that
// AddressSanitizer sees any read past the end.
TEST(TcpMssClamp, TruncatedPacketsAreNeverReadPastTheirEnd) {
  for (bool v6 : {false, true}) {
    const Bytes whole = tcpPacket(v6, kSyn, kLinuxSyn);
    // Starts with an empty buffer. The longest prefixes hold the complete options and are still
    // refused, since the IP length field claims more bytes than there are.
    for (size_t size = 0; size < whole.size(); ++size) {
      auto copy = std::make_unique<uint8_t[]>(size);
      std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size), copy.get());
      EXPECT_FALSE(clampTcpMss({copy.get(), size}, 1133)) << "size " << size;
    }
  }
}

// Checks the limit from both sides: a packet of the returned size fits, and one byte more does
// not. A change to the frame layout or the sealing overhead that the size does not follow fails
// here.
TEST(TcpMssClamp, TheLargestPacketLeftFitsOneSctpPacketOnceFramedAndSealed) {
  // Anchor names and stream IDs are 36-character UUIDs.
  const std::string uuid = "6f1c2a4e-9b3d-4e7a-8c21-0d5e4f3a2b1c";
  auto frameOf = [&](size_t packet) {
    return anchor::buildDataFrame(uuid, uuid, crypto::PacketSealer::sealedSize(packet)).bytes.size();
  };
  const size_t size = packetSizeForOneSctpPacket();
  // The frame size worked out from lengths alone has to match that of a frame really built.
  EXPECT_EQ(anchor::dataFrameSize(uuid.size(), uuid.size(), crypto::PacketSealer::sealedSize(size)), frameOf(size));
  EXPECT_LE(frameOf(size), rtc::kLargestUnfragmentedMessage);
  EXPECT_GT(frameOf(size + 1), rtc::kLargestUnfragmentedMessage);
}

}  // namespace
}  // namespace tolvar::tunnel
