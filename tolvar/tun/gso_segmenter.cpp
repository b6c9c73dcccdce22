/*
 * Turns one offloaded read into packets with finished checksums. splitSuperSegment looks at the
 * GSO type and either completes a lone packet's checksum in a copy or passes control to splitTcp
 * or splitUdp. Both parse the IP header with readIpLayer, hold the virtio-net header's checksum
 * position against it, cut the payload and let newSegment copy headers and chunk. They then patch
 * the transport fields and write the transport checksum last, since it covers them. The checks
 * that can fail all run before the first push to `out`, so an error leaves `out` as it was.
 */
#include "tolvar/tun/gso_segmenter.h"

#include <algorithm>

#include "tolvar/tun/internet_checksum.h"
#include "tolvar/tun/packet_fields.h"

namespace tolvar::tun {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kCwr = 0x80;

using packet::read16;
using packet::read32;
using packet::write16;
using packet::write32;

Error malformed(std::string_view why) { return errorf(Errc::invalid, "malformed offloaded read: {}", why); }

// The IP layer of a super-segment: its header's size and the bytes that
// count (an IPv4 or IPv6 packet may be followed by padding).
struct IpLayer {
  bool v6 = false;
  size_t headerSize = 0;
  // Header and payload together, taken from the IP header's own length field, so trailing padding
  // is not counted.
  size_t length = 0;
};

Result<IpLayer> readIpLayer(std::span<const uint8_t> packet, uint8_t protocol) {
  if (packet.empty()) return malformed("empty packet");
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4MinHeader) return malformed("short IPv4 header");
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
    const size_t headerSize = size_t{packet[0] & 0x0fu} * 4;
    const size_t length = read16(packet, 2);
    // Callers rely on these bounds when they take the first `length` bytes and skip `headerSize`
    // of them.
    if (headerSize < kIpv4MinHeader || length < headerSize || length > packet.size()) {
      return malformed("IPv4 lengths");
    }
    // The mask covers the more-fragments bit and the offset but not don't-fragment: 0x4000 passes,
    // 0x2000 fails.
    if ((read16(packet, 6) & 0x3fff) != 0) return malformed("IPv4 fragment");
    if (packet[9] != protocol) return malformed("IPv4 protocol");
    return IpLayer{false, headerSize, length};
  }
  if (version == 6) {
    if (packet.size() < kIpv6Header) return malformed("short IPv6 header");
    // IPv6 counts only what follows the fixed header, while the IPv4 field above includes its
    // header.
    const size_t length = kIpv6Header + read16(packet, 4);
    if (length > packet.size()) return malformed("IPv6 length");
    // Extension headers would move the transport header: the kernel never
    // offloads those to a TUN device, and the pseudo-header might differ.
    if (packet[6] != protocol) return malformed("IPv6 next header");
    return IpLayer{true, kIpv6Header, length};
  }
  return malformed("IP version");
}

// Completes a checksum that covers everything from `start` on, its field
// holding the pseudo-header's sum. A result of zero is sent as 0xffff,
// which UDP needs and TCP reads the same.
void completeChecksum(std::span<uint8_t> packet, size_t start, size_t field) {
  const uint16_t sum = static_cast<uint16_t>(~foldChecksum(addChecksumWords(packet.subspan(start))));
  write16(packet, field, sum == 0 ? 0xffff : sum);
}

void writeTransportChecksum(std::span<uint8_t> packet, const IpLayer& ip, uint8_t protocol, size_t offset) {
  // Taken from the packet's size, so the packet must be one finished segment without padding.
  const size_t transportLength = packet.size() - ip.headerSize;
  const size_t field = ip.headerSize + offset;
  // The copied headers still hold the super-segment's partial sum here, and the sum below runs
  // over this field too.
  write16(packet, field, 0);
  const uint64_t pseudo = pseudoHeaderSum(packet, protocol, transportLength);
  const uint16_t sum =
      static_cast<uint16_t>(~foldChecksum(addChecksumWords(packet.subspan(ip.headerSize), pseudo)));
  // In UDP a zero field means that no checksum was computed, so a computed zero goes out as its
  // ones' complement twin.
  write16(packet, field, sum == 0 && protocol == kUdp ? 0xffff : sum);
}

// Copies the headers and one chunk of payload into a packet of its own and
// sets the IP layer's length, id and checksum.
std::vector<uint8_t> newSegment(std::span<const uint8_t> packet, const IpLayer& ip, size_t headers,
                                std::span<const uint8_t> chunk, size_t index) {
  std::vector<uint8_t> segment(headers + chunk.size());
  std::copy_n(packet.begin(), headers, segment.begin());
  std::copy(chunk.begin(), chunk.end(), segment.begin() + static_cast<std::ptrdiff_t>(headers));
  std::span<uint8_t> bytes(segment);
  if (ip.v6) {
    write16(bytes, 4, static_cast<uint16_t>(segment.size() - kIpv6Header));
  } else {
    write16(bytes, 2, static_cast<uint16_t>(segment.size()));
    // Wraps at 16 bits: id 0xffff with index 1 becomes 0.
    write16(bytes, 4, static_cast<uint16_t>(read16(packet, 4) + index));
    // Has to follow the length and id, which it covers. IPv6 has no header checksum, so its branch
    // ends with the length.
    writeIpv4HeaderChecksum(bytes.first(ip.headerSize));
  }
  return segment;
}

Result<size_t> splitTcp(const VirtioNetHeader& header, std::span<const uint8_t> packet, size_t maxPacketSize,
                        std::vector<std::vector<uint8_t>>& out) {
  auto ip = readIpLayer(packet, kTcp);
  if (!ip) return std::move(ip).error();
  if ((header.gsoType & ~VirtioNetHeader::kGsoEcn) != (ip->v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4)) {
    return malformed("GSO type does not match the IP version");
  }
  // The kernel's idea of where TCP begins must agree with the parsed IP header, or the fields
  // patched below would be the wrong bytes.
  if (header.checksumStart != ip->headerSize || header.checksumOffset != kTcpChecksumOffset) {
    return malformed("checksum position");
  }
  const auto bytes = packet.first(ip->length);
  if (bytes.size() < ip->headerSize + kTcpMinHeader) return malformed("short TCP header");
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, a minimal header and 12
  // bytes of options.
  const size_t tcpHeader = static_cast<size_t>(bytes[ip->headerSize + 12] >> 4) * 4;
  const size_t headers = ip->headerSize + tcpHeader;
  if (tcpHeader < kTcpMinHeader || headers > bytes.size()) return malformed("TCP header size");
  if (header.gsoSize == 0) return malformed("GSO size of zero");
  // A segment no larger than the kernel asked for, nor than one SCTP
  // packet carries: a smaller one is still a valid TCP segment.
  if (maxPacketSize <= headers) return malformed("headers leave no room for payload");
  // The check above keeps the subtraction from wrapping and the result at least 1. With a GSO size
  // of 1460, a limit of 1280 and 40 header bytes this is min(1460, 1240) = 1240.
  const size_t mss = std::min<size_t>(header.gsoSize, maxPacketSize - headers);
  const auto payload = bytes.subspan(headers);
  // Rounded up: 3000 bytes at 1240 give 4239 / 1240 = 3 segments of 1240, 1240 and 520. An empty
  // payload still gives one segment, so a packet of headers alone is not lost.
  const size_t count = payload.empty() ? 1 : (payload.size() + mss - 1) / mss;
  const uint32_t firstSeq = read32(bytes, ip->headerSize + 4);
  const size_t flagsAt = ip->headerSize + 13;
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * mss;
    auto segment = newSegment(bytes, *ip, headers, payload.subspan(from, std::min(mss, payload.size() - from)), i);
    std::span<uint8_t> view(segment);
    // Sequence numbers wrap at 32 bits, which the cast does: 0xffffff00 + 1240 becomes 0x3d8.
    write32(view, ip->headerSize + 4, static_cast<uint32_t>(firstSeq + from));
    // A FIN on an earlier segment would end the stream before the bytes that follow it. With a
    // single segment neither this line nor the next applies and the flags stay as they came.
    if (i + 1 < count) view[flagsAt] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) view[flagsAt] &= static_cast<uint8_t>(~kCwr);
    writeTransportChecksum(view, *ip, kTcp, kTcpChecksumOffset);
    out.push_back(std::move(segment));
  }
  return count;
}

Result<size_t> splitUdp(const VirtioNetHeader& header, std::span<const uint8_t> packet,
                        std::vector<std::vector<uint8_t>>& out) {
  auto ip = readIpLayer(packet, kUdp);
  if (!ip) return std::move(ip).error();
  if (header.checksumStart != ip->headerSize || header.checksumOffset != kUdpChecksumOffset) {
    return malformed("checksum position");
  }
  const auto bytes = packet.first(ip->length);
  const size_t headers = ip->headerSize + kUdpHeader;
  if (headers > bytes.size()) return malformed("short UDP header");
  // Checked before the division below, which would otherwise divide by zero.
  if (header.gsoSize == 0) return malformed("GSO size of zero");
  // Datagrams keep the size their sender chose: they cannot be cut
  // smaller.
  const size_t size = header.gsoSize;
  const auto payload = bytes.subspan(headers);
  // Only the last datagram may be shorter: 2500 bytes at 1200 give 1200, 1200 and 100.
  const size_t count = payload.empty() ? 1 : (payload.size() + size - 1) / size;
  for (size_t i = 0; i < count; ++i) {
    const size_t from = i * size;
    auto segment = newSegment(bytes, *ip, headers, payload.subspan(from, std::min(size, payload.size() - from)), i);
    std::span<uint8_t> view(segment);
    // The UDP length includes its own 8 bytes: 1200 bytes of payload give 1208.
    write16(view, ip->headerSize + 4, static_cast<uint16_t>(segment.size() - ip->headerSize));
    writeTransportChecksum(view, *ip, kUdp, kUdpChecksumOffset);
    out.push_back(std::move(segment));
  }
  return count;
}

}  // namespace

Result<size_t> splitSuperSegment(const VirtioNetHeader& header, std::span<const uint8_t> packet, size_t maxPacketSize,
                                 std::vector<std::vector<uint8_t>>& out) {
  const uint8_t gso = header.gsoType & ~VirtioNetHeader::kGsoEcn;
  // This path neither parses the IP header nor applies `maxPacketSize`: the packet keeps its size,
  // and without the checksum flag its bytes too.
  if (gso == VirtioNetHeader::kGsoNone) {
    if (packet.empty()) return malformed("empty packet");
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    if ((header.flags & VirtioNetHeader::kNeedsChecksum) != 0) {
      const size_t start = header.checksumStart;
      const size_t field = start + header.checksumOffset;
      // As `field` is `start` plus an offset, this also keeps `start` inside the packet for the
      // subspan taken from it.
      if (field + 2 > copy.size()) return malformed("checksum field past the packet");
      completeChecksum(copy, start, field);
    }
    out.push_back(std::move(copy));
    return size_t{1};
  }
  // Segmentation needs the checksums of the segments, which the kernel
  // always leaves to us then.
  if ((header.flags & VirtioNetHeader::kNeedsChecksum) == 0) return malformed("GSO without a partial checksum");
  if (gso == VirtioNetHeader::kGsoTcpV4 || gso == VirtioNetHeader::kGsoTcpV6) {
    return splitTcp(header, packet, maxPacketSize, out);
  }
  if (gso == VirtioNetHeader::kGsoUdpL4) return splitUdp(header, packet, out);
  return malformed("GSO type");
}

}  // namespace tolvar::tun
