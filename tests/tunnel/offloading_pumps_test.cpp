// The pumps before a device with offloads: a super-segment read becomes
// packets of the clamp's size on the anchor's outbound queue, and segments
// of one flow on its inbound queue reach the device as one super-segment.
// The device is a fake; the real one meets real traffic in the end-to-end
// test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/tun/offload_packets.h"
#include "tolvar/tun/virtio_net_header.h"
#include "tolvar/tunnel/anchor_pumps.h"
#include "tolvar/tunnel/tcp_mss_clamp.h"

namespace tolvar::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace tun::testing;

// Offers `reads` one per read, then waits to be interrupted or closed;
// keeps what is written.
class OffloadingDevice final : public tun::TunDevice {
 public:
  explicit OffloadingDevice(std::vector<Bytes> reads) : reads_(std::move(reads)) {}

  // The pump may ask for up to eight buffers, yet read() below fills just the first one.
  size_t batchSize() const override { return 8; }
  bool offloads() const override { return true; }
  Result<size_t> mtu() const override { return size_t{1500}; }
  const std::string& name() const override { return name_; }
  // Hands out one queued read per call, into bufs[0] after the room the caller keeps in front. The
  // size it reports leaves that room out. Once the queue is used up it blocks, so the pump thread
  // stays inside the device until interruptRead().
  Result<size_t> read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lock(mutex_);
    if (next_ < reads_.size()) {
      const Bytes& read = reads_[next_++];
      if (bufs[0].size() < offset + read.size()) return Error("read buffer too small");
      std::copy(read.begin(), read.end(), bufs[0].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[0] = read.size();
      return size_t{1};
    }
    // Waiting on the flag, not on the bare notification, keeps an interrupt that came before the
    // wait. Clearing it below makes one interrupt end one read.
    changed_.wait(lock, [&] { return interrupted_; });
    interrupted_ = false;
    return Error("interrupted", Errc::cancelled);
  }
  Status write(std::span<const std::vector<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(mutex_);
    // Drops the caller's leading room but keeps the virtio header, which the second test decodes
    // from the start of what was written.
    for (const auto& buffer : bufs) written_.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
    changed_.notify_all();
    return success();
  }
  void interruptRead() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  Status close() override { return success(); }

  // After 30 seconds this returns whatever has arrived, so a pump that writes too little fails the
  // caller's size check instead of hanging the test.
  std::vector<Bytes> waitForWrites(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return written_.size() >= count; });
    return written_;
  }

 private:
  const std::string name_ = "tolvar-test";
  std::vector<Bytes> reads_;
  size_t next_ = 0;
  bool interrupted_ = false;
  std::vector<Bytes> written_;
  // Guards the read position, the interrupt flag and the written packets, which the pump's thread
  // and the test's thread share.
  std::mutex mutex_;
  std::condition_variable changed_;
};

Bytes withHeader(const tun::VirtioNetHeader& header, const Bytes& packet) {
  Bytes frame(tun::kVirtioNetHeaderSize);
  header.encode(std::span(frame).first<tun::kVirtioNetHeaderSize>());
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

TEST(OffloadingPumpsTest, ASuperSegmentReadLeavesAsPacketsOfTheClampsSizeInOrder) {
  const Bytes payload = pattern(20000);
  // The header asks for segments of 1448 bytes, but the checks below are all in terms of the
  // clamp's size.
  const auto offloaded = leaveChecksum(tcpPacket({.flags = kAck | kPsh, .payload = payload}),
                                       tun::VirtioNetHeader::kGsoTcpV4, 1448);
  // A malformed read between two good ones is dropped alone.
  auto broken = offloaded;
  // Byte 7 lies inside the IP header, so it cannot be where the TCP checksum begins.
  broken.header.checksumStart = 7;
  OffloadingDevice device({withHeader(offloaded.header, offloaded.packet), withHeader(broken.header, broken.packet),
                           withHeader(tun::VirtioNetHeader{}, udpPacket(false, pattern(10)))});
  auto anchor = anchor::Anchor::NewAnchor(false, true);
  PumpCounters counters;
  std::thread pump([&] { runEgress(*anchor, device, "test", {}, &counters); });
  const size_t clampTo = packetSizeForOneSctpPacket();
  // Rounds up: each packet carries clampTo less 40 bytes of IPv4 and TCP headers. With a clampTo
  // of 1133 that is (20000 + 1092) / 1093 = 19 packets, the last one partly filled.
  const size_t segments = (payload.size() + clampTo - 41) / (clampTo - 40);
  Bytes carried;
  // Runs one past the segments. The extra packet must be the UDP one, which shows that the broken
  // read put nothing on the queue and did not end the pump.
  for (size_t i = 0; i <= segments; ++i) {
    auto packet = anchor->outboundQueue().pop(anchor->Ctx(), std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(packet) << "packet " << i;
    if (i == segments) {
      EXPECT_EQ(protocolOf(*packet), 17) << "the UDP packet after the segments";
      break;
    }
    EXPECT_LE(packet->size(), clampTo);
    EXPECT_TRUE(transportChecksumHolds(*packet));
    // Payloads are joined in the order they were popped, so the comparison below also catches a
    // lost, repeated or misplaced segment.
    carried.insert(carried.end(), packet->begin() + 40, packet->end());
  }
  EXPECT_EQ(carried, payload);
  anchor->stopFromWithin();
  // With its reads used up, the device's read() returns only after this call; without it the join
  // would wait for ever.
  device.interruptRead();
  pump.join();
  EXPECT_EQ(counters.superSegmentsRead.load(), 1u);
  EXPECT_EQ(counters.packetsSplit.load(), segments);
  EXPECT_EQ(counters.malformedReads.load(), 1u);
}

TEST(OffloadingPumpsTest, SegmentsOfOneFlowInABatchReachTheDeviceAsOneSuperSegment) {
  OffloadingDevice device({});
  auto anchor = anchor::Anchor::NewAnchor(false, true);
  // Queued before the pump starts, so that they make one batch.
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < 4; ++i) {
    // Each sequence number is the previous one plus the 1000 bytes of payload: 1000, 2000, 3000,
    // 4000. Without a gap the segments can be joined.
    sent.push_back(tcpPacket({.seq = 1000 + i * 1000, .payload = pattern(1000, static_cast<uint8_t>(i))}));
    ASSERT_TRUE(anchor->inboundQueue().push(Bytes(sent.back()), anchor->Ctx(), std::chrono::steady_clock::now() + 1s));
  }
  // A UDP packet cannot join the TCP flow, so it has to arrive as a second write of its own.
  const Bytes ping = udpPacket(false, pattern(20));
  ASSERT_TRUE(anchor->inboundQueue().push(Bytes(ping), anchor->Ctx(), std::chrono::steady_clock::now() + 1s));
  PumpCounters counters;
  std::thread pump([&] { runIngress(*anchor, device, "test", &counters); });
  // Both writes must be in before the anchor is stopped, or the stop could overtake the packets
  // still queued.
  const auto written = device.waitForWrites(2);
  anchor->stopFromWithin();
  pump.join();
  ASSERT_EQ(written.size(), 2u);
  const auto merged = tun::VirtioNetHeader::decode(std::span(written[0]).first<tun::kVirtioNetHeaderSize>());
  EXPECT_EQ(merged.gsoType, tun::VirtioNetHeader::kGsoTcpV4);
  EXPECT_EQ(merged.gsoSize, 1000);
  // One set of IPv4 and TCP headers (40 bytes) is left for the four payloads of 1000 bytes.
  EXPECT_EQ(written[0].size(), tun::kVirtioNetHeaderSize + 40 + 4000);
  EXPECT_EQ(Bytes(written[1].begin() + tun::kVirtioNetHeaderSize, written[1].end()), ping);
  EXPECT_EQ(counters.superSegmentsWritten.load(), 1u);
  EXPECT_EQ(counters.packetsMerged.load(), 4u);
}

}  // namespace
}  // namespace tolvar::tunnel
