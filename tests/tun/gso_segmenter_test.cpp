// The segmenter against super-segments built here, each segment checked
// with the tests' own checksum routine.
#include "tolvar/tun/gso_segmenter.h"

#include <gtest/gtest.h>

#include "tests/tun/offload_packets.h"

namespace tolvar::tun {
namespace {

using namespace testing;
using Header = VirtioNetHeader;

// expectedPayloadEach applies to all segments but the last, which takes whatever remains.
struct SplitCase {
  const char* what;
  Tcp tcp;
  uint8_t gsoType;
  uint16_t gsoSize;
  size_t maxPacketSize;
  size_t expectedSegments;
  size_t expectedPayloadEach;
};

TEST(GsoSegmenterTest, TcpSuperSegmentsSplitIntoSegmentsThatAddUpToTheOriginal) {
  // The payload of a segment is the smaller of gsoSize and what maxPacketSize leaves after the
  // headers. In the first case 1200 - 40 = 1160 is below 1400, and 5000 bytes make four segments
  // of 1160 and one of 360. With timestamps over IPv4 the headers take 52 bytes, 1148 would fit,
  // and the kernel's 1000 stands. The largest packet carries 65495 bytes: 56 segments of 1160 and
  // a last one of 535.
  const std::vector<SplitCase> cases = {
      {"IPv4, split at the clamp's size, below the kernel's",
       {.seq = 0xfffff000, .flags = kAck | kPsh | kFin, .payload = pattern(5000)}, Header::kGsoTcpV4, 1400, 1200, 5,
       1160},
      {"IPv4 with timestamps, the kernel's size",
       {.flags = kAck | kPsh, .options = kTimestamps, .payload = pattern(3000, 3)}, Header::kGsoTcpV4, 1000, 1200, 3,
       1000},
      {"IPv6 with timestamps",
       {.v6 = true, .flags = kAck | kPsh, .options = kTimestamps, .payload = pattern(4001, 9)}, Header::kGsoTcpV6,
       1000, 1500, 5, 1000},
      {"IPv6, the clamp's size", {.v6 = true, .payload = pattern(2500)}, Header::kGsoTcpV6, 1440, 1100, 3, 1040},
      {"congestion window reduced, first only",
       {.flags = kAck | kCwr | kPsh, .payload = pattern(3000)}, Header::kGsoTcpV4 | Header::kGsoEcn, 1000, 1500, 3,
       1000},
      {"one segment's worth", {.flags = kAck | kPsh, .payload = pattern(700)}, Header::kGsoTcpV4, 1000, 1500, 1, 700},
      {"largest IPv4 super-segment", {.payload = pattern(65535 - 40)}, Header::kGsoTcpV4, 1448, 1200, 57, 1160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = tcpPacket(c.tcp);
    // The original keeps its finished checksum and serves as the reference; only the copy goes to
    // the splitter, with the partial sum in its field.
    const auto offloaded = leaveChecksum(original, c.gsoType, c.gsoSize);
    std::vector<Bytes> out;
    auto split = splitSuperSegment(offloaded.header, offloaded.packet, c.maxPacketSize, out);
    ASSERT_TRUE(split) << split.error().text();
    // The returned count and the number of packets in `out` are checked separately, as they could
    // disagree.
    ASSERT_EQ(*split, c.expectedSegments);
    ASSERT_EQ(out.size(), c.expectedSegments);
    const size_t ip = ipHeaderSize(original);
    const size_t headers = ip + 20 + c.tcp.options.size();
    Bytes payload;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& segment = out[i];
      const bool last = i + 1 == out.size();
      ASSERT_LE(segment.size(), c.maxPacketSize);
      if (!last) {
        EXPECT_EQ(segment.size() - headers, c.expectedPayloadEach);
      }
      EXPECT_TRUE(transportChecksumHolds(segment));
      EXPECT_TRUE(ipv4ChecksumHolds(segment));
      if (c.tcp.v6) {
        EXPECT_EQ(get16(segment, 4), segment.size() - 40);
      } else {
        EXPECT_EQ(get16(segment, 2), segment.size());
        // The cast lets the expected id wrap at 16 bits as the field does.
        EXPECT_EQ(get16(segment, 4), static_cast<uint16_t>(c.tcp.id + i));
      }
      // `payload` holds what the earlier segments carried, so its size is this segment's offset.
      // The first case wraps: its fifth segment starts 4640 bytes after 0xfffff000, which is
      // 0x220.
      EXPECT_EQ(get32(segment, ip + 4), static_cast<uint32_t>(c.tcp.seq + payload.size()));
      EXPECT_EQ(get32(segment, ip + 8), c.tcp.ack);
      uint8_t flags = c.tcp.flags;
      // PSH and FIN speak for the end of the data, so only the last segment may carry them. CWR is
      // a single signal to the peer and stays on the first.
      if (!last) flags &= static_cast<uint8_t>(~(kPsh | kFin));
      if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(segment[ip + 13], flags);
      // The window, the urgent pointer and the options as they were.
      EXPECT_EQ(get16(segment, ip + 14), c.tcp.window);
      // Starts at byte 18 of the TCP header to step over the checksum at 16, which differs from
      // segment to segment.
      EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(ip + 18),
                             original.begin() + static_cast<std::ptrdiff_t>(headers),
                             segment.begin() + static_cast<std::ptrdiff_t>(ip + 18)));
      payload.insert(payload.end(), segment.begin() + static_cast<std::ptrdiff_t>(headers), segment.end());
    }
    // Shows that nothing was lost, repeated or reordered, and covers the last segment's size,
    // which the loop leaves unchecked.
    EXPECT_EQ(payload, c.tcp.payload);
  }
}

// A TCP stream may be cut anywhere, but the boundaries of datagrams mean something to the
// receiver. So gsoSize holds although 1000 bytes and headers exceed the limit of 900, and 3100
// bytes give three datagrams of 1000 and one of 100.
TEST(GsoSegmenterTest, UdpSuperSegmentsSplitIntoTheirDatagrams) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Bytes payload = pattern(3100, 5);
    const auto offloaded = leaveChecksum(udpPacket(v6, payload), Header::kGsoUdpL4, 1000);
    std::vector<Bytes> out;
    // Datagrams keep their size even where the clamp's would be smaller.
    auto split = splitSuperSegment(offloaded.header, offloaded.packet, 900, out);
    ASSERT_TRUE(split) << split.error().text();
    ASSERT_EQ(out.size(), 4u);
    const size_t ip = v6 ? 40 : 20;
    Bytes joined;
    for (size_t i = 0; i < out.size(); ++i) {
      const Bytes& datagram = out[i];
      EXPECT_EQ(datagram.size() - ip - 8, i < 3 ? 1000u : 100u);
      // Each datagram needs a UDP length of its own; the super-segment's covered the whole
      // payload.
      EXPECT_EQ(get16(datagram, ip + 4), datagram.size() - ip);
      EXPECT_TRUE(transportChecksumHolds(datagram));
      EXPECT_TRUE(ipv4ChecksumHolds(datagram));
      if (!v6) {
        EXPECT_EQ(get16(datagram, 4), static_cast<uint16_t>(0x1234 + i));
      }
      joined.insert(joined.end(), datagram.begin() + static_cast<std::ptrdiff_t>(ip + 8), datagram.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

// Without segmentation the result must equal the packet as it was before leaveChecksum, byte for
// byte. The limit does not apply: the IPv6 datagram is 40 + 8 + 1201 = 1249 bytes and passes a
// limit of 1200. The odd payload sizes also exercise a last byte without a partner in the
// checksum.
TEST(GsoSegmenterTest, ASinglePacketGetsTheChecksumTheKernelLeftUndone) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"TCP over IPv4", tcpPacket({.flags = kAck | kPsh, .payload = pattern(333)})},
      {"TCP over IPv6 with timestamps", tcpPacket({.v6 = true, .options = kTimestamps, .payload = pattern(90)})},
      {"UDP over IPv4", udpPacket(false, pattern(77))},
      {"UDP over IPv6", udpPacket(true, pattern(1201))},
  };
  for (const auto& [what, packet] : cases) {
    SCOPED_TRACE(what);
    auto offloaded = leaveChecksum(packet, Header::kGsoNone, 0);
    std::vector<Bytes> out;
    auto split = splitSuperSegment(offloaded.header, offloaded.packet, 1200, out);
    ASSERT_TRUE(split) << split.error().text();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], packet);
  }
  // A packet that asks for nothing passes as it is, even a larger one.
  const Bytes plain = udpPacket(false, pattern(1400));
  std::vector<Bytes> out;
  // A default header has neither the checksum flag nor a segment size, and the packet of 1428
  // bytes must come through untouched.
  ASSERT_TRUE(splitSuperSegment(Header{}, plain, 1200, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], plain);
}

TEST(GsoSegmenterTest, MalformedReadsYieldAnErrorAndNoPackets) {
  const auto good = leaveChecksum(tcpPacket({.payload = pattern(3000)}), Header::kGsoTcpV4, 1000);
  // Each case starts from a fresh copy of a valid read, 3040 bytes long, so the error comes from
  // the change it makes.
  auto withHeader = [&](auto change) {
    auto copy = good;
    change(copy.header, copy.packet);
    return copy;
  };
  // Some cases change a second field so that a simpler check does not hide the intended one. For
  // the TCP header past the packet, the total length is set to 70 to agree with the shortened
  // packet, and the header's 60 bytes after 20 of IP still need 80. The checksum field past a
  // single packet lies at 3030 + 16 = 3046, beyond byte 3040.
  const std::vector<std::pair<const char*, Offloaded>> cases = {
      {"checksum start is not the TCP header", withHeader([](Header& h, Bytes&) { h.checksumStart = 24; })},
      {"checksum offset is not TCP's", withHeader([](Header& h, Bytes&) { h.checksumOffset = 6; })},
      {"IPv6 segmentation of an IPv4 packet", withHeader([](Header& h, Bytes&) { h.gsoType = Header::kGsoTcpV6; })},
      {"UDP segmentation of a TCP packet", withHeader([](Header& h, Bytes&) { h.gsoType = Header::kGsoUdpL4; })},
      {"UDP fragmentation", withHeader([](Header& h, Bytes&) { h.gsoType = Header::kGsoUdp; })},
      {"no size", withHeader([](Header& h, Bytes&) { h.gsoSize = 0; })},
      {"no partial checksum", withHeader([](Header& h, Bytes&) { h.flags = 0; })},
      {"TCP header past the packet", withHeader([](Header&, Bytes& p) { p[20 + 12] = 0xf0; p.resize(70); put16(p, 2, 70); })},
      {"TCP header too short", withHeader([](Header&, Bytes& p) { p[20 + 12] = 0x40; })},
      {"IPv4 fragment", withHeader([](Header&, Bytes& p) { put16(p, 6, 0x2000); })},
      {"total length past the packet", withHeader([](Header&, Bytes& p) { put16(p, 2, static_cast<uint16_t>(p.size() + 1)); })},
      {"IPv4 header length past the total", withHeader([](Header&, Bytes& p) { p[0] = 0x4f; put16(p, 2, 40); })},
      {"IP version 5", withHeader([](Header&, Bytes& p) { p[0] = 0x55; })},
      {"checksum field past a single packet",
       withHeader([](Header& h, Bytes&) { h.gsoType = Header::kGsoNone; h.checksumStart = 3030; })},
      {"empty", withHeader([](Header&, Bytes& p) { p.clear(); })},
  };
  for (const auto& [what, offloaded] : cases) {
    SCOPED_TRACE(what);
    std::vector<Bytes> out;
    EXPECT_FALSE(splitSuperSegment(offloaded.header, offloaded.packet, 1200, out));
    // An error must not leave some segments behind in `out`.
    EXPECT_TRUE(out.empty());
  }
  // Headers that fill the clamp's whole size leave no room to split into.
  std::vector<Bytes> out;
  // The headers are exactly 40 bytes, so each segment would carry no payload and the split could
  // never advance.
  EXPECT_FALSE(splitSuperSegment(good.header, good.packet, 40, out));
}

// Runs through each length from empty to complete, for TCP over IPv4 and UDP over IPv6. The
// headers still describe the full packet, so the lengths they claim disagree with the bytes given.
TEST(GsoSegmenterTest, EveryTruncationOfASuperSegmentIsReadWithinItsBytes) {
  const auto v4 = leaveChecksum(tcpPacket({.options = kTimestamps, .payload = pattern(2000)}), Header::kGsoTcpV4, 600);
  const auto v6 = leaveChecksum(udpPacket(true, pattern(1500)), Header::kGsoUdpL4, 500);
  for (const auto* offloaded : {&v4, &v6}) {
    for (size_t size = 0; size <= offloaded->packet.size(); ++size) {
      // A copy of exactly `size` bytes, so the sanitizer sees a read past it.
      const Bytes truncated(offloaded->packet.begin(), offloaded->packet.begin() + static_cast<std::ptrdiff_t>(size));
      std::vector<Bytes> out;
      auto split = splitSuperSegment(offloaded->header, truncated, 1200, out);
      // Either outcome is accepted for a cut packet, but whatever is produced must carry a valid
      // checksum.
      if (split) {
        for (const auto& packet : out) EXPECT_TRUE(transportChecksumHolds(packet));
      }
    }
  }
}

}  // namespace
}  // namespace tolvar::tun
