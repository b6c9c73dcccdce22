// Pieces of the transports' fast path: the SCTP checksum filled in on output,
// datagram batches sent in one call over a real UDP socket, the loop's
// hook that sends them just before the loop waits, and windows and socket
// buffers large enough for a long fast path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include <usrsctp.h>

#include "tolvar/rtc/datagram_batch.h"
#include "tolvar/rtc/coalesced_read.h"
#include "tolvar/rtc/event_loop.h"
#include "tolvar/rtc/sctp_checksum.h"
#include "tolvar/rtc/sctp_transport.h"

#include "dtls_record.h"

namespace tolvar::rtc {
namespace {

TEST(SctpChecksum, MatchesUsrsctpForEveryLengthAndIgnoresTheOldField) {
  std::mt19937 random(7);
  for (size_t length : {12u, 13u, 15u, 16u, 17u, 28u, 100u, 1228u, 1280u, 4093u}) {
    std::vector<std::byte> packet(length);
    for (auto& byte : packet) byte = std::byte(random());
    std::vector<std::byte> expected = packet;
    std::memset(expected.data() + 8, 0, 4);
    uint32_t reference = usrsctp_crc32c(expected.data(), expected.size());
    std::memcpy(expected.data() + 8, &reference, 4);

    writeSctpChecksum(packet);  // the field held random bytes before
    EXPECT_EQ(packet, expected) << "length " << length;
  }
  std::vector<std::byte> tooShort(11, std::byte{0x5a});
  writeSctpChecksum(tooShort);
  EXPECT_EQ(tooShort, std::vector<std::byte>(11, std::byte{0x5a}));
}

class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    ASSERT_GE(sender_, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    int buffer = 1 << 20;
    setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  void TearDown() override {
    if (receiver_ >= 0) close(receiver_);
    if (sender_ >= 0) close(sender_);
  }
  const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&address_); }

  std::vector<std::byte> receive() {
    std::vector<std::byte> datagram(2048);
    ssize_t read = recv(receiver_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    datagram.resize(read < 0 ? 0 : static_cast<size_t>(read));
    return datagram;
  }

  int receiver_ = -1;
  int sender_ = -1;
  sockaddr_in address_{};
};

TEST_F(UdpPair, ABatchArrivesWholeAndInOrderAcrossSeveralCalls) {
  if (!canSendDatagramBatches()) GTEST_SKIP() << "no batched sends on this platform";
  DatagramBatch batch;
  constexpr size_t kCount = 150;  // more than one call's worth
  for (size_t i = 0; i < kCount; ++i) {
    std::vector<std::byte> datagram(1 + (i * 37) % 1300, std::byte(i));
    batch.add(datagram);
  }
  ASSERT_EQ(batch.size(), kCount);
  auto sent = sendDatagramBatch(sender_, to(), sizeof address_, batch);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, kCount);
  for (size_t i = 0; i < kCount; ++i) {
    auto datagram = receive();
    ASSERT_EQ(datagram.size(), 1 + (i * 37) % 1300) << "datagram " << i;
    EXPECT_EQ(datagram.front(), std::byte(i));
  }
  EXPECT_TRUE(receive().empty());

  batch.clear();
  EXPECT_TRUE(batch.empty());
  std::vector<std::byte> one(10, std::byte{1});
  batch.add(one);
  EXPECT_EQ(batch[0].size(), 10u);
}

// Runs of one size (as a burst of full SCTP packets makes), each with a
// shorter datagram after it, then sizes that change every time: the kernel
// cuts the runs, and the receiver sees each datagram on its own, in order.
std::vector<size_t> burstSizes() {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 100; ++i) sizes.push_back(1317);
  sizes.push_back(200);
  sizes.push_back(1317);
  for (size_t i = 0; i < 70; ++i) sizes.push_back(1000);  // longer than one send takes
  for (size_t i = 0; i < 20; ++i) sizes.push_back(50 + i * 40);
  return sizes;
}

void expectBurst(const std::vector<size_t>& sizes, const std::function<std::vector<std::byte>()>& receive) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto datagram = receive();
    ASSERT_EQ(datagram.size(), sizes[i]) << "datagram " << i;
    EXPECT_EQ(datagram.front(), std::byte(i));
    EXPECT_EQ(datagram.back(), std::byte(i));
  }
  EXPECT_TRUE(receive().empty());
}

DatagramBatch burst(const std::vector<size_t>& sizes) {
  DatagramBatch batch;
  for (size_t i = 0; i < sizes.size(); ++i) batch.add(std::vector<std::byte>(sizes[i], std::byte(i)));
  return batch;
}

TEST_F(UdpPair, RunsOfOneSizeLeaveSegmentedAndArriveAsTheDatagramsTheyWere) {
  if (!canSendDatagramBatches()) GTEST_SKIP() << "no batched sends on this platform";
  const auto sizes = burstSizes();
  DatagramSendState state;
  auto sent = sendDatagramBatch(sender_, to(), sizeof address_, burst(sizes), &state);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, sizes.size());
  EXPECT_TRUE(state.segmentOffload);
  expectBurst(sizes, [this] { return receive(); });
}

TEST_F(UdpPair, ASocketThatRefusesSegmentationSendsTheSameDatagramsOneByOne) {
  if (!canSendDatagramBatches()) GTEST_SKIP() << "no batched sends on this platform";
  int on = 1;  // no UDP checksum: Linux will not segment such a socket's sends
  ASSERT_EQ(setsockopt(sender_, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  const auto sizes = burstSizes();
  DatagramSendState state;
  auto sent = sendDatagramBatch(sender_, to(), sizeof address_, burst(sizes), &state);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, sizes.size());
  EXPECT_FALSE(state.segmentOffload);
  expectBurst(sizes, [this] { return receive(); });
}

using testing::dtlsRecord;

// The pieces of one read, in order; STUN messages marked by their kind.
std::vector<std::vector<std::byte>> splitRead(std::span<const std::byte> bytes, size_t* stunMessages) {
  std::vector<std::vector<std::byte>> pieces;
  forEachReadPiece(bytes, [&](ReadPiece kind, std::span<const std::byte> piece) {
    if (kind == ReadPiece::Stun) ++*stunMessages;
    pieces.emplace_back(piece.begin(), piece.end());
  });
  return pieces;
}

// A bare STUN binding request header (RFC 5389), as a train's last datagram.
std::vector<std::byte> stunRequestHeader() {
  std::vector<std::byte> header(20, std::byte{0x33});
  const uint8_t start[] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(header.data(), start, sizeof start);
  return header;
}

TEST_F(UdpPair, ASegmentedSendReadAsOneIsSplitBackIntoItsRecordsAndItsStunTail) {
  if (!canSendDatagramBatches()) GTEST_SKIP() << "no batched sends on this platform";
  if (!setDatagramCoalescing(receiver_, true)) GTEST_SKIP() << "no receive coalescing on this system";
  std::vector<std::vector<std::byte>> records;
  DatagramBatch batch;
  for (uint8_t i = 0; i < 30; ++i) {
    records.push_back(i == 29 ? stunRequestHeader() : dtlsRecord(1317, i));
    batch.add(records.back());
  }
  DatagramSendState state;
  auto sent = sendDatagramBatch(sender_, to(), sizeof address_, batch, &state);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  std::vector<std::vector<std::byte>> received;
  std::vector<std::byte> read(65536);
  size_t reads = 0;
  size_t stunMessages = 0;
  while (received.size() < records.size()) {
    ssize_t length = recv(receiver_, read.data(), read.size(), MSG_DONTWAIT);
    ASSERT_GT(length, 0) << "after " << received.size() << " records";
    ++reads;
    for (auto& piece : splitRead(std::span(read).first(static_cast<size_t>(length)), &stunMessages)) {
      received.push_back(piece);
    }
  }
  EXPECT_EQ(received, records);
  EXPECT_EQ(stunMessages, 1u);
  EXPECT_LT(reads, records.size());  // the kernel handed several datagrams over at once

  // Switched off, the socket hands each datagram over on its own again.
  ASSERT_TRUE(setDatagramCoalescing(receiver_, false));
  sent = sendDatagramBatch(sender_, to(), sizeof address_, batch, &state);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  for (const auto& record : records) {
    ssize_t length = recv(receiver_, read.data(), read.size(), MSG_DONTWAIT);
    ASSERT_EQ(length, static_cast<ssize_t>(record.size()));
  }
}

TEST_F(UdpPair, AnUnusableSocketIsAnErrorAndAnOversizedDatagramCostsOnlyItself) {
  if (!canSendDatagramBatches()) GTEST_SKIP() << "no batched sends on this platform";
  DatagramBatch batch;
  std::vector<std::byte> small(100, std::byte{7});
  std::vector<std::byte> huge(70000, std::byte{8});  // larger than any UDP datagram
  batch.add(small);
  batch.add(huge);
  batch.add(small);
  auto sent = sendDatagramBatch(sender_, to(), sizeof address_, batch);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(receive().size(), 100u);
  EXPECT_EQ(receive().size(), 100u);

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  auto notASocket = sendDatagramBatch(pipeEnds[1], to(), sizeof address_, batch);
  EXPECT_FALSE(notASocket.ok());
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(EventLoopHook, RunsAfterTheRoundsWorkAndStopsWhenRemoved) {
  EventLoop loop("hook-test");
  std::vector<int> order;  // loop thread only
  std::atomic<int> runs{0};
  unsigned int hook = 0;
  loop.call([&] {
    hook = loop.addBeforeWaitHook([&] {
      order.push_back(0);
      ++runs;
    });
  });
  std::promise<void> done;
  loop.call([&] {
    order.clear();
    // Posted from the loop: both run in the same round.
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
      order.push_back(2);
      done.set_value();
    });
  });
  done.get_future().wait();
  std::vector<int> seen;
  loop.call([&] { seen = order; });
  // The hook ran once the round's work was done, before the loop slept.
  auto second = std::find(seen.begin(), seen.end(), 2);
  ASSERT_NE(second, seen.end());
  ASSERT_NE(second, seen.begin());
  EXPECT_EQ(*(second - 1), 1);
  ASSERT_NE(second + 1, seen.end());
  EXPECT_EQ(*(second + 1), 0);

  loop.call([&] { loop.removeBeforeWaitHook(hook); });
  int before = runs.load();
  for (int i = 0; i < 5; ++i) loop.call([] {});
  EXPECT_EQ(runs.load(), before);
}

// 1 Gbit/s for 50 ms: what a channel must be able to have in flight.
constexpr size_t kLongFastPath = 1'000'000'000 / 8 / 20;

TEST(SctpWindows, BothSidesGrantAndAdvertiseALongFastPathsWorth) {
  std::shared_ptr<SctpTransport> sides[2];  // outlives the loop's last task
  EventLoop loop("sctp-windows");
  std::promise<void> up[2];
  for (int i = 0; i < 2; ++i) {
    SctpCallbacks callbacks;
    // Straight into the other side, on the loop (usrsctp's timer thread
    // may be the one sending).
    callbacks.output = [&loop, &sides, other = 1 - i](std::span<const std::byte> packet) {
      loop.post([&sides, other, bytes = std::vector<std::byte>(packet.begin(), packet.end())] {
        if (sides[other]) sides[other]->input(bytes);
      });
      return true;
    };
    callbacks.connected = [&up, i] { up[i].set_value(); };
    loop.call([&] {
      auto created = SctpTransport::create(loop, SctpSettings{}, std::move(callbacks));
      ASSERT_TRUE(created) << created.error().text();
      sides[i] = *created;
    });
  }
  loop.call([&] {
    for (auto& side : sides) ASSERT_TRUE(side->connect());
  });
  for (auto& promise : up) {
    ASSERT_EQ(promise.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  for (int i = 0; i < 2; ++i) {
    SctpWindows windows;
    loop.call([&] { windows = sides[i]->windows(); });
    SCOPED_TRACE(i);
    EXPECT_GE(windows.sendBuffer, kLongFastPath);
    EXPECT_GE(windows.receiveBuffer, kLongFastPath);
    EXPECT_GE(windows.peerWindow, kLongFastPath);
  }
  loop.call([&] {
    for (auto& side : sides) {
      side->close();
      side.reset();
    }
  });
}

long procValue(const char* path) {
  std::ifstream file(path);
  long value = 0;
  file >> value;
  return value;
}

// Root may pass the kernel's cap (CAP_NET_ADMIN); anyone else gets up to
// it, without an error.
TEST_F(UdpPair, DatagramBuffersGrowToWhatWasAskedOrToTheCap) {
  for (int asked : {256 * 1024, 16 * 1024 * 1024}) {
    SCOPED_TRACE(asked);
    auto granted = enlargeDatagramBuffers(receiver_, asked);
    const bool mayForce = ::geteuid() == 0;
    EXPECT_GE(granted.receive, mayForce ? asked : std::min<long>(asked, procValue("/proc/sys/net/core/rmem_max")));
    EXPECT_GE(granted.send, mayForce ? asked : std::min<long>(asked, procValue("/proc/sys/net/core/wmem_max")));
  }
}

}  // namespace
}  // namespace tolvar::rtc
