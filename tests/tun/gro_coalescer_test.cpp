// The coalescer against batches of segments built here: which packets
// share a frame, and what a merged frame holds, checked by completing its
// checksum as the kernel would and verifying it with the tests' routine.
#include "tolvar/tun/gro_coalescer.h"

#include <gtest/gtest.h>

#include "tests/tun/offload_packets.h"
#include "tolvar/tun/gso_segmenter.h"

namespace tolvar::tun {
namespace {

using namespace testing;
using Header = VirtioNetHeader;
using Groups = std::vector<std::vector<size_t>>;

// Bytes left free before the virtio header in each frame; expectFrame wants them zero.
constexpr size_t kHeadroom = 6;
constexpr size_t kSize = 1000;

// Segment `index` of a flow sending kSize-byte segments from sequence 1000.
Bytes segment(size_t index, Tcp t = {}) {
  // Sequence numbers step by a full payload, so segment 2 starts at 3000 and follows segment 1
  // without a gap. An empty payload is filled in below, which is why the cases build a pure ACK
  // with tcpPacket instead.
  t.seq = 1000 + static_cast<uint32_t>(index * kSize);
  t.id = static_cast<uint16_t>(0x1234 + index);
  if (t.payload.empty()) t.payload = pattern(kSize, static_cast<uint8_t>(index));
  return tcpPacket(t);
}

// Checks that frame `frame` holds the packets `group` of `packets`.
void expectFrame(const Bytes& frame, const std::vector<Bytes>& packets, const std::vector<size_t>& group) {
  // Guards the subspan and the iterators below. A failed ASSERT leaves only this helper, and the
  // caller goes on with its next frame.
  ASSERT_GE(frame.size(), kHeadroom + kVirtioNetHeaderSize);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + kHeadroom, [](uint8_t b) { return b == 0; }));
  const auto header = Header::decode(std::span(frame).subspan(kHeadroom).first<kVirtioNetHeaderSize>());
  Bytes packet(frame.begin() + kHeadroom + kVirtioNetHeaderSize, frame.end());
  // A packet that merged with nothing must come out byte for byte under an all-default header.
  // Returning here also means a malformed packet is never parsed by the checks below.
  if (group.size() == 1) {
    EXPECT_EQ(header, Header{});
    EXPECT_EQ(packet, packets[group[0]]);
    return;
  }
  const Bytes& first = packets[group.front()];
  const Bytes& last = packets[group.back()];
  const size_t ip = ipHeaderSize(first);
  // The upper four bits of the TCP header's byte 12 count 32-bit words: 5 gives 20 bytes, so plain
  // IPv4 has 40 bytes of headers, and IPv6 with timestamps has 40 + 32 = 72.
  const size_t headers = ip + size_t{static_cast<uint8_t>(first[ip + 12] >> 4)} * 4;
  EXPECT_EQ(header.flags, Header::kNeedsChecksum);
  EXPECT_EQ(header.gsoType, isV6(first) ? Header::kGsoTcpV6 : Header::kGsoTcpV4);
  EXPECT_EQ(header.headerLength, headers);
  // The first packet sets the segment size. The last one may be shorter, so its size must not be
  // used here.
  EXPECT_EQ(header.gsoSize, first.size() - headers);
  EXPECT_EQ(header.checksumStart, ip);
  EXPECT_EQ(header.checksumOffset, 16);
  Bytes payload;
  for (size_t index : group) {
    // One header length is used to cut all packets of the group, which holds because segments
    // merge only with matching options.
    payload.insert(payload.end(), packets[index].begin() + static_cast<std::ptrdiff_t>(headers), packets[index].end());
  }
  // Must stop on a mismatch, since the comparison below reads payload.size() bytes of the packet.
  ASSERT_EQ(packet.size(), headers + payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(headers)));
  if (isV6(packet)) {
    // The IPv6 length field leaves out the fixed 40-byte header; the IPv4 one counts its header
    // too.
    EXPECT_EQ(get16(packet, 4), packet.size() - 40);
  } else {
    EXPECT_EQ(get16(packet, 2), packet.size());
    EXPECT_EQ(get16(packet, 4), get16(first, 4));
    EXPECT_TRUE(ipv4ChecksumHolds(packet));
  }
  EXPECT_EQ(get32(packet, ip + 4), get32(first, ip + 4));
  // A push on the last segment has to survive the merge; the other flags are the first's.
  EXPECT_EQ(packet[ip + 13], first[ip + 13] | (last[ip + 13] & kPsh));
  // Complete the checksum from the pseudo-header's sum the field holds,
  // as the kernel does for the whole.
  put16(packet, ip + 16, static_cast<uint16_t>(~fold(pairSum(std::span<const uint8_t>(packet).subspan(ip)))));
  // The sum ran over the field as well, so the pseudo-header's part was already in it and only the
  // complement was missing.
  EXPECT_TRUE(transportChecksumHolds(packet));
  // And the segments the kernel would cut from it are the ones received.
  std::vector<Bytes> again;
  // Cut from the frame again and not from `packet`, whose checksum has just been completed, while
  // the splitter expects the partial sum. The limit of 65535 is too large to lower the segment
  // size, so gsoSize decides the cuts.
  auto split = splitSuperSegment(header, Bytes(frame.begin() + kHeadroom + kVirtioNetHeaderSize, frame.end()), 65535,
                                 again);
  ASSERT_TRUE(split) << split.error().text();
  ASSERT_EQ(again.size(), group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    // The merged frame keeps one id and one window, so packets that differed there come back
    // changed. In the case of the shorter segment both packets carry id 0x1234, and the second is
    // expected back as 0x1235.
    Bytes expected = packets[group[i]];
    if (!isV6(expected)) {
      // Ids counted up from the first's, as the kernel does.
      put16(expected, 4, static_cast<uint16_t>(get16(first, 4) + i));
      setIpv4Checksum(expected);
    }
    // Every segment carries the first's window.
    std::copy_n(first.begin() + static_cast<std::ptrdiff_t>(ip + 14), 2, expected.begin() + static_cast<std::ptrdiff_t>(ip + 14));
    // The TCP checksum covers the window, so it is redone after the window is replaced.
    setTransportChecksum(expected);
    EXPECT_EQ(again[i], expected) << "segment " << i;
  }
}

// Each entry of `frames` lists indices into `packets`, and the entries stand in the order the
// frames must come out.
struct CoalesceCase {
  const char* what;
  std::vector<Bytes> packets;
  Groups frames;
};

// Damages the last byte and leaves the headers intact, so only verifying the checksum can tell
// this packet from its neighbours.
Bytes withBadChecksum(Bytes packet) {
  packet[packet.size() - 1] ^= 0x5a;
  return packet;
}

TEST(GroCoalescerTest, InOrderSegmentsOfAFlowMergeAndEverythingElsePassesInOrder) {
  const Tcp v6{.v6 = true, .options = kTimestamps};
  const Tcp other{.srcPort = 40001};
  Tcp psh;
  psh.flags = kAck | kPsh;
  Tcp fin;
  fin.flags = kAck | kFin;
  Tcp sack;
  // As long as kTimestamps, twelve bytes, so the header length alone does not set these segments
  // apart.
  sack.options = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  Tcp otherAck;
  otherAck.ack = 7001;
  Tcp ttl;
  ttl.ttl = 63;
  Tcp ipOptions;
  ipOptions.ipv4Options = {1, 1, 1, 0};
  Tcp laterTimestamp = v6;
  // Changes the low byte of the first timestamp value from 0x34 to 0x35 and leaves the length
  // alone.
  laterTimestamp.options[7] += 1;
  Tcp window;
  window.window = 1024;
  std::vector<Bytes> many;
  for (size_t i = 0; i < 70; ++i) many.push_back(segment(i));
  Groups manyGroups = {{}, {}};
  // 65 segments make 40 + 65000 = 65040 bytes, within the 65535 an IPv4 total length can hold. One
  // more would make 66040, so the remaining five start a second frame.
  for (size_t i = 0; i < 70; ++i) manyGroups[i < 65 ? 0 : 1].push_back(i);

  // A frame takes the place of its first packet, so with two flows interleaved the groups are {0,
  // 2, 4} and {1, 3}. A merge that has ended is not reopened: after the pure ACK, segment 2 has
  // the right sequence number and still stands alone. Likewise the second 300-byte segment follows
  // on but cannot join, because only the last segment of a frame may be short.
  const std::vector<CoalesceCase> cases = {
      {"IPv4, the last pushed", {segment(0), segment(1), segment(2), segment(3, psh)}, {{0, 1, 2, 3}}},
      {"IPv6 with timestamps", {segment(0, v6), segment(1, v6), segment(2, v6)}, {{0, 1, 2}}},
      {"a push ends the merge", {segment(0), segment(1, psh), segment(2)}, {{0, 1}, {2}}},
      {"out of order", {segment(0), segment(2), segment(1)}, {{0}, {1}, {2}}},
      {"a gap", {segment(0), segment(1), segment(3), segment(4)}, {{0, 1}, {2, 3}}},
      {"a retransmission", {segment(0), segment(1), segment(1)}, {{0, 1}, {2}}},
      {"two flows interleaved", {segment(0), segment(0, other), segment(1), segment(1, other), segment(2)},
       {{0, 2, 4}, {1, 3}}},
      {"a shorter segment ends the merge",
       {segment(0), tcpPacket({.seq = 2000, .payload = pattern(300)}), tcpPacket({.seq = 2300, .payload = pattern(300)})},
       {{0, 1}, {2}}},
      {"a longer segment does not join", {tcpPacket({.seq = 1000, .payload = pattern(300)}), segment(0)},
       {{0}, {1}}},
      {"FIN alone, after the merge", {segment(0), segment(1), segment(2, fin), segment(3)}, {{0, 1}, {2}, {3}}},
      {"options other than timestamps", {segment(0, sack), segment(1, sack)}, {{0}, {1}}},
      {"timestamps that differ", {segment(0, v6), segment(1, laterTimestamp)}, {{0}, {1}}},
      {"another ACK number", {segment(0), segment(1, otherAck)}, {{0}, {1}}},
      {"another TTL", {segment(0), segment(1, ttl)}, {{0}, {1}}},
      {"IPv4 options", {segment(0, ipOptions), segment(1, ipOptions)}, {{0}, {1}}},
      {"a window update joins", {segment(0), segment(1, window)}, {{0, 1}}},
      {"a bad checksum stays alone and keeps its place",
       {segment(0), segment(1), withBadChecksum(segment(2)), segment(3)}, {{0, 1}, {2}, {3}}},
      {"a pure ACK of the flow ends the merge", {segment(0), segment(1), tcpPacket({.seq = 3000}), segment(2)},
       {{0, 1}, {2}, {3}}},
      {"UDP and SYN pass between",
       {segment(0), udpPacket(false, pattern(100)), tcpPacket({.srcPort = 5, .flags = kSyn}), segment(1)},
       {{0, 3}, {1}, {2}}},
      {"IPv4 total length ends at 64 KiB", many, manyGroups},
      {"a lone segment", {segment(0)}, {{0}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> frames;
    const auto batch = coalesceSegments(c.packets, kHeadroom, frames);
    // Must stop on a mismatch, as the loop indexes the expected groups by frame.
    ASSERT_EQ(frames.size(), c.frames.size());
    EXPECT_EQ(batch.frames, c.frames.size());
    size_t merged = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      // Adds one for a group of two or more, so superSegments is checked as a count of merged
      // frames, not of packets.
      merged += c.frames[i].size() > 1;
      expectFrame(frames[i], c.packets, c.frames[i]);
    }
    EXPECT_EQ(batch.superSegments, merged);
  }
}

TEST(GroCoalescerTest, MalformedPacketsPassAloneWithinTheirBytes) {
  const Bytes good = segment(0);
  std::vector<Bytes> packets;
  // Prefixes of 0, 7, 14 and so on up to 1036 of the 1040 bytes, so the IPv4 total length, where
  // present, always claims more than is there.
  for (size_t size = 0; size < good.size(); size += 7) packets.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  Bytes longHeader = segment(1);
  // Claims a TCP header of 15 words, 60 bytes, where 20 were written. The checksum is not redone,
  // so it no longer matches either.
  longHeader[20 + 12] = 0xf0;
  packets.push_back(longHeader);
  Bytes wrongLength = segment(1);
  // Claims a packet of headers alone, 40 bytes, with 1000 more behind it.
  put16(wrongLength, 2, 40);
  packets.push_back(wrongLength);
  std::vector<Bytes> frames;
  const auto batch = coalesceSegments(packets, kHeadroom, frames);
  EXPECT_EQ(batch.superSegments, 0u);
  ASSERT_EQ(frames.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) expectFrame(frames[i], packets, {i});
}

}  // namespace
}  // namespace tolvar::tun
