#include "tolvar/tun/gro_coalescer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "tolvar/tun/internet_checksum.h"
#include "tolvar/tun/packet_fields.h"
#include "tolvar/tun/virtio_net_header.h"

namespace tolvar::tun {
namespace {

constexpr uint8_t kTcp = 6;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kTcpTimestampsHeader = 32;
constexpr size_t kTcpChecksumOffset = 16;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
// Neither IPv4's total length nor IPv6's payload length counts further.
constexpr size_t kLargestLength = 0xffff;

using packet::read16;
using packet::read32;
using packet::write16;

// What identifies a TCP flow: the IP version, both addresses and both
// ports, as they lie in the packet.
using FlowKey = std::array<uint8_t, 1 + 32 + 4>;

// A TCP segment as far as merging cares.
struct Segment {
  FlowKey flow{};
  bool v6 = false;
  // Only ACK (and PSH), IP and TCP headers in the plain forms merging
  // keeps, and a valid checksum.
  bool mergeable = false;
  size_t ipHeader = 0;
  size_t headers = 0;
  size_t payload = 0;
  uint32_t seq = 0;
};

std::optional<Segment> readTcpSegment(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  Segment segment;
  segment.flow[0] = packet[0] >> 4;
  if (segment.flow[0] == 4) {
    if (packet.size() < kIpv4Header || packet[9] != kTcp) return std::nullopt;
    segment.ipHeader = size_t{packet[0] & 0x0fu} * 4;
    if (segment.ipHeader < kIpv4Header || read16(packet, 2) != packet.size()) return std::nullopt;
    if ((read16(packet, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment: no ports to read
    std::copy_n(packet.begin() + 12, 8, segment.flow.begin() + 1);
  } else if (segment.flow[0] == 6) {
    if (packet.size() < kIpv6Header || packet[6] != kTcp) return std::nullopt;
    if (kIpv6Header + read16(packet, 4) != packet.size()) return std::nullopt;
    segment.v6 = true;
    segment.ipHeader = kIpv6Header;
    std::copy_n(packet.begin() + 8, 32, segment.flow.begin() + 1);
  } else {
    return std::nullopt;
  }
  if (packet.size() < segment.ipHeader + kTcpMinHeader) return std::nullopt;
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(segment.ipHeader), 4, segment.flow.begin() + 33);
  const auto tcp = packet.subspan(segment.ipHeader);
  const size_t tcpHeader = static_cast<size_t>(tcp[12] >> 4) * 4;
  segment.headers = segment.ipHeader + tcpHeader;
  if (tcpHeader < kTcpMinHeader || segment.headers > packet.size()) return segment;
  segment.payload = packet.size() - segment.headers;
  segment.seq = read32(tcp, 4);
  const bool plainIp = segment.ipHeader == (segment.v6 ? kIpv6Header : kIpv4Header);
  const bool plainFlags = (tcp[13] & ~kPsh) == kAck;
  static constexpr uint8_t kTimestampsLead[] = {1, 1, 8, 10};
  const bool plainOptions = tcpHeader == kTcpMinHeader ||
                            (tcpHeader == kTcpTimestampsHeader && std::equal(std::begin(kTimestampsLead),
                                                                             std::end(kTimestampsLead), tcp.begin() + 20));
  if (!plainIp || !plainFlags || !plainOptions || segment.payload == 0) return segment;
  // The kernel trusts a merged segment's checksum: each part must have
  // had a valid one.
  const uint64_t pseudo = pseudoHeaderSum(packet, kTcp, packet.size() - segment.ipHeader);
  segment.mergeable = foldChecksum(addChecksumWords(tcp, pseudo)) == 0xffff;
  return segment;
}

// Whether two segments of one flow have headers that one super-segment
// can stand for: the same IP fields the kernel would keep from the first,
// the same ACK number, flags but PSH, window aside, and options.
bool sameHeaders(std::span<const uint8_t> first, std::span<const uint8_t> next, const Segment& a, const Segment& b) {
  if (a.headers != b.headers) return false;
  if (a.v6) {
    // Traffic class, flow label and hop limit.
    if (std::memcmp(first.data(), next.data(), 4) != 0 || first[7] != next[7]) return false;
  } else {
    // Type of service, the don't-fragment flag, time to live.
    if (first[1] != next[1] || (first[6] & 0x40) != (next[6] & 0x40) || first[8] != next[8]) return false;
  }
  const auto ta = first.subspan(a.ipHeader);
  const auto tb = next.subspan(b.ipHeader);
  if (read32(ta, 8) != read32(tb, 8)) return false;
  if ((ta[13] & ~kPsh) != (tb[13] & ~kPsh)) return false;
  return std::equal(ta.begin() + kTcpMinHeader, ta.begin() + static_cast<std::ptrdiff_t>(a.headers - a.ipHeader),
                    tb.begin() + kTcpMinHeader);
}

// Packets written as one frame, in order.
struct Item {
  std::vector<size_t> packets;
  std::optional<Segment> head;
  uint32_t nextSeq = 0;
  size_t length = 0;  // the IP packet's bytes once merged
  bool open = false;
};

std::vector<uint8_t> newFrame(size_t headroom, size_t packetSize) {
  return std::vector<uint8_t>(headroom + kVirtioNetHeaderSize + packetSize);
}

std::vector<uint8_t> singleFrame(std::span<const uint8_t> packet, size_t headroom) {
  auto frame = newFrame(headroom, packet.size());
  std::copy(packet.begin(), packet.end(), frame.begin() + static_cast<std::ptrdiff_t>(headroom + kVirtioNetHeaderSize));
  return frame;
}

std::vector<uint8_t> mergedFrame(std::span<const std::vector<uint8_t>> packets, const Item& item, size_t headroom) {
  const Segment& head = *item.head;
  const auto& first = packets[item.packets.front()];
  auto frame = newFrame(headroom, item.length);
  std::span<uint8_t> packet = std::span(frame).subspan(headroom + kVirtioNetHeaderSize);
  std::copy_n(first.begin(), head.headers, packet.begin());
  size_t at = head.headers;
  for (size_t index : item.packets) {
    const auto& part = packets[index];
    std::copy(part.begin() + static_cast<std::ptrdiff_t>(head.headers), part.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size() - head.headers;
  }
  const auto& last = packets[item.packets.back()];
  packet[head.ipHeader + 13] |= static_cast<uint8_t>(last[head.ipHeader + 13] & kPsh);
  if (head.v6) {
    write16(packet, 4, static_cast<uint16_t>(item.length - kIpv6Header));
  } else {
    write16(packet, 2, static_cast<uint16_t>(item.length));
    writeIpv4HeaderChecksum(packet.first(head.ipHeader));
  }
  // The kernel completes the checksum of each segment it makes from the
  // pseudo-header's sum, as a NIC would.
  const size_t tcpLength = item.length - head.ipHeader;
  write16(packet, head.ipHeader + kTcpChecksumOffset, foldChecksum(pseudoHeaderSum(packet, kTcp, tcpLength)));
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.gsoType = head.v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
  header.headerLength = static_cast<uint16_t>(head.headers);
  header.gsoSize = static_cast<uint16_t>(head.payload);
  header.checksumStart = static_cast<uint16_t>(head.ipHeader);
  header.checksumOffset = kTcpChecksumOffset;
  header.encode(std::span(frame).subspan(headroom).first<kVirtioNetHeaderSize>());
  return frame;
}

}  // namespace

CoalescedBatch coalesceSegments(std::span<const std::vector<uint8_t>> packets, size_t headroom,
                                std::vector<std::vector<uint8_t>>& frames) {
  std::vector<Item> items;
  items.reserve(packets.size());
  auto openItemOf = [&](const FlowKey& flow) -> Item* {
    for (auto& item : items) {
      if (item.open && item.head->flow == flow) return &item;
    }
    return nullptr;
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& packet = packets[i];
    auto segment = readTcpSegment(packet);
    Item* open = segment ? openItemOf(segment->flow) : nullptr;
    if (open && segment->mergeable) {
      const Segment& head = *open->head;
      const bool follows = segment->seq == open->nextSeq && segment->payload <= head.payload &&
                           open->length + segment->payload <= kLargestLength &&
                           sameHeaders(packets[open->packets.front()], packet, head, *segment);
      if (follows) {
        open->packets.push_back(i);
        open->nextSeq += static_cast<uint32_t>(segment->payload);
        open->length += segment->payload;
        // A shorter segment or a push ends what the sender sent as one.
        open->open = segment->payload == head.payload && (packet[segment->ipHeader + 13] & kPsh) == 0;
        continue;
      }
    }
    // Whatever comes next of this flow must not overtake this packet.
    if (open) open->open = false;
    Item item;
    item.packets.push_back(i);
    if (segment && segment->mergeable) {
      item.head = segment;
      item.nextSeq = segment->seq + static_cast<uint32_t>(segment->payload);
      item.length = packet.size();
      item.open = (packet[segment->ipHeader + 13] & kPsh) == 0;
    }
    items.push_back(std::move(item));
  }
  CoalescedBatch batch;
  for (const auto& item : items) {
    if (item.packets.size() == 1) {
      frames.push_back(singleFrame(packets[item.packets.front()], headroom));
    } else {
      frames.push_back(mergedFrame(packets, item, headroom));
      ++batch.superSegments;
    }
    ++batch.frames;
  }
  return batch;
}

}  // namespace tolvar::tun
