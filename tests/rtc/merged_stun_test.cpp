// STUN messages behind bursts of DTLS datagrams (root): two ICE transports
// in two network namespaces joined by a veth pair, the receiving side with
// GRO and threaded NAPI on its end, which batches as a real NIC does. The
// sender's bursts leave as segmented sends and end with a shorter datagram,
// a STUN consent check or an answer. Every record must come through and
// every consent check be answered on the wire: by the ICE agent when the
// receiver reads datagram by datagram (the default), by the transport when
// it takes coalesced reads, where the kernel merges each burst into one
// read. There, an answer to the agent's own check, which the agent cannot
// be handed, makes the socket read datagram by datagram for a while.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "network_namespace.h"
#include "dtls_record.h"
#include "stun_messages.h"
#include "tolvar/rtc/event_loop.h"
#include "tolvar/rtc/ice_transport.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBursts = 50;
constexpr size_t kRecordsPerBurst = 16;
constexpr size_t kRecordSize = 1200;
// Bounds a wait for something the test itself caused, never a speed goal.
constexpr auto kHangGuard = 60s;

std::vector<std::byte> dtlsRecord(uint8_t burst, size_t size = kRecordSize) {
  return testing::dtlsRecord(size, burst);
}
// A binding success response in form only, as a tail: what an answer to the
// agent's own consent check looks like to the splitter.
std::vector<std::byte> bindingAnswer() {
  std::vector<std::byte> answer(20, std::byte{0x42});
  const uint8_t header[] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(answer.data(), header, sizeof header);
  return answer;
}

// Waits on conditions that the transports' loops signal.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHangGuard, predicate);
  }
};

// One side: an ICE transport on a loop whose thread lives in a namespace.
struct Side {
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<IceTransport> ice;
  // Under the signal's mutex:
  std::vector<std::string> candidates;
  bool gathered = false;
  bool connected = false;
  size_t records = 0;
  size_t recordsInOrder = 0;  // records whose payload names the burst expected of them
};

// Runs the commands of `ip` and friends in the test's namespaces.
bool run(testing::NetworkNamespace& near, const std::vector<std::string>& arguments) { return near.ip(arguments); }

// Reads the binding answers that arrive on `interface` in this thread's
// namespace: a packet socket sees them even though the agent drops them as
// answers to checks it never sent.
class AnswerTap {
 public:
  explicit AnswerTap(const std::string& interface) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~AnswerTap() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next UDP payload from `from`, with its destination; nothing when
  // none arrives in time.
  struct Payload {
    std::vector<std::byte> bytes;
    sockaddr_in to{};
  };
  std::optional<Payload> next(in_addr from, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> packet(65536);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      ssize_t length = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
      if (length <= 0) continue;
      const auto size = static_cast<size_t>(length);
      if (size < sizeof(iphdr)) continue;
      iphdr ip;
      std::memcpy(&ip, packet.data(), sizeof ip);
      const size_t headerLength = ip.ihl * 4u;
      if (ip.protocol != IPPROTO_UDP || ip.saddr != from.s_addr || size < headerLength + sizeof(udphdr)) continue;
      udphdr udp;
      std::memcpy(&udp, packet.data() + headerLength, sizeof udp);
      Payload payload;
      payload.to.sin_family = AF_INET;
      payload.to.sin_addr.s_addr = ip.daddr;
      payload.to.sin_port = udp.dest;
      const auto* begin = reinterpret_cast<const std::byte*>(packet.data() + headerLength + sizeof udp);
      payload.bytes.assign(begin, reinterpret_cast<const std::byte*>(packet.data() + size));
      return payload;
    }
  }

 private:
  int fd_ = -1;
};

class MergedStun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::NetworkNamespace::available()) << "needs root and iproute2 (label root)";
    near_ = std::make_unique<testing::NetworkNamespace>();  // this thread's: the sender's
    ASSERT_TRUE(near_->ok()) << near_->error();
    far_ = near_->name() + "-far";
    ASSERT_TRUE(run(*near_, {"netns", "add", far_}));
    farMade_ = true;
    ASSERT_TRUE(run(*near_, {"link", "add", "gro-a", "type", "veth", "peer", "name", "gro-b", "netns", far_}));
    ASSERT_TRUE(run(*near_, {"addr", "add", "10.82.0.1/24", "dev", "gro-a"}));
    ASSERT_TRUE(run(*near_, {"link", "set", "gro-a", "up"}));
    ASSERT_TRUE(run(*near_, {"-n", far_, "addr", "add", "10.82.0.2/24", "dev", "gro-b"}));
    ASSERT_TRUE(run(*near_, {"-n", far_, "link", "set", "gro-b", "up"}));
    ASSERT_TRUE(run(*near_, {"-n", far_, "link", "set", "lo", "up"}));
    // The receiving end batches as a NIC does: GRO, polled by a kernel
    // thread of its own.
    ASSERT_TRUE(run(*near_, {"netns", "exec", far_, "ethtool", "-K", "gro-b", "gro", "on"}));
    ASSERT_TRUE(run(*near_, {"netns", "exec", far_, "sh", "-c", "echo 1 > /sys/class/net/gro-b/threaded"}));
  }

  void TearDown() override {
    for (Side* side : {&sender_, &receiver_}) {
      if (side->loop && side->ice) side->loop->call([side] { side->ice.reset(); });
      side->loop.reset();
    }
    if (farMade_) run(*near_, {"netns", "delete", far_});
    near_.reset();
  }

  // A loop whose thread, and so every socket the agent opens, lives in the
  // far namespace.
  std::unique_ptr<EventLoop> loopInFar() {
    std::unique_ptr<EventLoop> loop;
    std::thread maker([&] {
      int target = open(("/var/run/netns/" + far_).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0) return;
      if (setns(target, CLONE_NEWNET) == 0) loop = std::make_unique<EventLoop>("gro-receiver");
      close(target);
    });
    maker.join();
    return loop;
  }

  void makeSide(Side& side, bool controlling, const std::string& address, IceSettings settings) {
    settings.controlling = controlling;
    settings.localAddresses = {address};
    IceCallbacks callbacks;
    callbacks.localCandidate = [this, &side](std::optional<std::string> candidate) {
      std::lock_guard lock(signal_.mutex);
      if (candidate) {
        side.candidates.push_back(*candidate);
      } else {
        side.gathered = true;
      }
      signal_.changed.notify_all();
    };
    callbacks.stateChanged = [this, &side](IceComponentState state) {
      std::lock_guard lock(signal_.mutex);
      side.connected = state == IceComponentState::Connected || state == IceComponentState::Ready;
      signal_.changed.notify_all();
    };
    callbacks.packet = [this, &side](std::span<const std::byte> record) {
      std::lock_guard lock(signal_.mutex);
      if (record.size() == kRecordSize &&
          record.back() == std::byte(static_cast<uint8_t>(side.records / kRecordsPerBurst))) {
        ++side.recordsInOrder;
      }
      ++side.records;
      signal_.changed.notify_all();
    };
    side.loop->call([&] {
      auto made = IceTransport::create(*side.loop, settings, std::move(callbacks));
      if (made) side.ice = std::move(*made);
    });
  }

  void connect(IceSettings receiverSettings) {
    sender_.loop = std::make_unique<EventLoop>("gro-sender");
    receiver_.loop = loopInFar();
    ASSERT_TRUE(receiver_.loop);
    makeSide(sender_, true, "10.82.0.1", {});
    makeSide(receiver_, false, "10.82.0.2", receiverSettings);
    ASSERT_TRUE(sender_.ice && receiver_.ice);
    for (auto [side, other] : {std::pair{&sender_, &receiver_}, std::pair{&receiver_, &sender_}}) {
      side->loop->call([&] {
        ASSERT_TRUE(side->ice->setRemoteCredentials(other->ice->localUfrag(), other->ice->localPassword()).ok());
        ASSERT_TRUE(side->ice->gather().ok());
      });
    }
    ASSERT_TRUE(signal_.waitFor([&] { return sender_.gathered && receiver_.gathered; }));
    for (auto [side, other] : {std::pair{&sender_, &receiver_}, std::pair{&receiver_, &sender_}}) {
      std::vector<std::string> candidates;
      {
        std::lock_guard lock(signal_.mutex);
        candidates = other->candidates;
      }
      side->loop->call([&] {
        for (const auto& candidate : candidates) EXPECT_TRUE(side->ice->addRemoteCandidate(candidate).ok());
        side->ice->remoteGatheringDone();
      });
    }
    ASSERT_TRUE(signal_.waitFor([&] { return sender_.connected && receiver_.connected; }));
  }

  // One burst: records, then `tail`, gathered on the sender's loop so that
  // they leave as one segmented send.
  void sendBurst(uint8_t burst, const std::vector<std::byte>& tail) {
    sender_.loop->call([&] {
      const auto record = dtlsRecord(burst);
      for (size_t i = 0; i < kRecordsPerBurst; ++i) sender_.ice->send(record);
      sender_.ice->send(tail);
    });
  }

  bool waitForRecords(size_t count) {
    return signal_.waitFor([&] { return receiver_.records >= count; });
  }

  IceReadCounts receiverCounts() {
    IceReadCounts counts;
    receiver_.loop->call([&] { counts = receiver_.ice->readCounts(); });
    return counts;
  }

  std::unique_ptr<testing::NetworkNamespace> near_;
  std::string far_;
  bool farMade_ = false;
  Signal signal_;
  Side sender_;
  Side receiver_;
};

class MergedStunReads : public MergedStun, public ::testing::WithParamInterface<bool> {};

TEST_P(MergedStunReads, EveryConsentCheckBehindABurstIsAnsweredAndEveryRecordArrives) {
  const bool coalesced = GetParam();
  AnswerTap tap("gro-a");
  ASSERT_TRUE(tap.ok());
  IceSettings settings;
  settings.coalesceReads = coalesced;
  ASSERT_NO_FATAL_FAILURE(connect(settings));
  const std::string ufrag = receiver_.ice->localUfrag(), password = receiver_.ice->localPassword();
  testing::StunPeer peer;
  const IceReadCounts before = receiverCounts();
  for (size_t burst = 0; burst < kBursts; ++burst) {
    sendBurst(static_cast<uint8_t>(burst), peer.bindingRequest(ufrag, password, true));
    ASSERT_TRUE(waitForRecords((burst + 1) * kRecordsPerBurst)) << "burst " << burst;
  }
  in_addr receiverAddress{};
  inet_pton(AF_INET, "10.82.0.2", &receiverAddress);
  size_t answered = 0;
  while (answered < kBursts) {
    auto payload = tap.next(receiverAddress, kHangGuard);
    if (!payload) break;
    auto mapped = peer.checkAnswer(payload->bytes, password);
    if (!mapped) continue;
    // XOR-MAPPED-ADDRESS: where the check came from, which is where the
    // answer went.
    auto* address = reinterpret_cast<const sockaddr_in*>(&*mapped);
    EXPECT_EQ(address->sin_addr.s_addr, payload->to.sin_addr.s_addr);
    EXPECT_EQ(address->sin_port, payload->to.sin_port);
    ++answered;
  }
  const IceReadCounts after = receiverCounts();
  const size_t reads = after.reads - before.reads;
  std::cout << (coalesced ? "coalesced" : "datagram by datagram") << ": bursts " << kBursts << ", reads " << reads
            << ", records " << receiver_.records << ", STUN answered by the transport " << after.stunAnswered
            << ", answers seen on the wire " << answered << "\n";
  EXPECT_EQ(answered, kBursts);
  EXPECT_EQ(after.stunRefused, 0u);
  std::lock_guard lock(signal_.mutex);
  EXPECT_EQ(receiver_.records, kBursts * kRecordsPerBurst);
  EXPECT_EQ(receiver_.recordsInOrder, kBursts * kRecordsPerBurst);
  if (coalesced) {
    EXPECT_EQ(after.stunAnswered, kBursts);
    // The kernel did merge: far fewer reads than datagrams.
    EXPECT_LT(reads, kBursts * (kRecordsPerBurst + 1) / 4);
  } else {
    // The agent saw each check on its own and answered it.
    EXPECT_EQ(after.stunAnswered, 0u);
    EXPECT_EQ(reads, kBursts * kRecordsPerBurst);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, MergedStunReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Coalesced" : "DatagramByDatagram";
                         });

TEST_F(MergedStun, MergedStunThatIsNoValidCheckIsDroppedAndALostAnswerPausesCoalescing) {
  IceSettings settings;
  settings.coalesceReads = true;
  settings.unmergedReadsAfterLostAnswer = 300ms;
  ASSERT_NO_FATAL_FAILURE(connect(settings));
  size_t expected = 0;
  // The reads one burst took, its records all passed on.
  auto readsOfOneBurst = [&](const std::vector<std::byte>& tail, size_t records) {
    const IceReadCounts before = receiverCounts();
    sendBurst(static_cast<uint8_t>(expected / kRecordsPerBurst), tail);
    expected += records;
    EXPECT_TRUE(waitForRecords(expected));
    return receiverCounts().reads - before.reads;
  };
  // A check the agent would refuse and a keep-alive: dropped, unanswered,
  // and the socket goes on coalescing.
  testing::StunPeer peer;
  EXPECT_LE(readsOfOneBurst(peer.bindingRequest(receiver_.ice->localUfrag(), "not-the-password-22-ch", true),
                            kRecordsPerBurst),
            2u);
  auto indication = bindingAnswer();
  indication[0] = std::byte{0x00};
  indication[1] = std::byte{0x11};
  EXPECT_LE(readsOfOneBurst(indication, kRecordsPerBurst), 2u);
  IceReadCounts counts = receiverCounts();
  EXPECT_EQ(counts.stunRefused, 1u);
  EXPECT_EQ(counts.stunIgnored, 1u);
  EXPECT_EQ(counts.stunAnswered, 0u);
  EXPECT_EQ(counts.unmergedReadPeriods, 0u);
  // A train with an answer as its tail: the agent misses it.
  EXPECT_LE(readsOfOneBurst(bindingAnswer(), kRecordsPerBurst), 2u);
  EXPECT_EQ(receiverCounts().answersLost, 1u);
  EXPECT_EQ(receiverCounts().unmergedReadPeriods, 1u);
  // Now each datagram is a read of its own, a shorter record as well.
  const auto shortRecord = dtlsRecord(0, 100);
  EXPECT_EQ(readsOfOneBurst(shortRecord, kRecordsPerBurst + 1), kRecordsPerBurst + 1);
  // Once the while is over, the kernel merges again. A timer of the same
  // length set later on the same loop runs after the one that ends it.
  std::promise<void> over;
  receiver_.loop->call([&] {
    receiver_.loop->addTimer(settings.unmergedReadsAfterLostAnswer, [&] { over.set_value(); });
  });
  ASSERT_EQ(over.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_LE(readsOfOneBurst(shortRecord, kRecordsPerBurst + 1), 2u);
  EXPECT_EQ(receiverCounts().answersLost, 1u);
}

}  // namespace
}  // namespace tolvar::rtc
