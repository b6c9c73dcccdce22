// The data path across a lossy link (root): our connection in one network
// namespace, a probe that echoes in another, a veth pair between them, and
// nftables dropping packets on the way out of both (this kernel has no
// netem). Three rules per side:
//   - every first transmission of a DTLS handshake record (content type 22,
//     epoch 0, record sequence 0) is dropped, so the handshake only
//     completes if both sides retransmit their first flight;
//   - every 20th datagram of DTLS application data (content type 23) is
//     dropped, so that each side surely loses some;
//   - a share of the DTLS datagrams (first byte 20 to 63) is dropped at
//     random, so SCTP must retransmit DATA and SACKs. ICE's checks are
//     spared: libnice gives up on a candidate pair whose checks are lost
//     often enough (a 10 % loss on them failed the connection in one of ten
//     runs on a loaded machine), and ICE's own retransmissions are not
//     what this tests.
// Bursts leave as segmented sends, which nftables sees as one packet each:
// a drop loses the whole run, and the random rule alone may not hit a side
// that sends few runs, hence the second rule.
// Every message must come back once and in order.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "network_namespace.h"
#include "probe_peer.h"

namespace tolvar::rtc {
namespace {

using namespace std::chrono_literals;
using tolvar::testing::ChildProcess;

std::string lossRules(int percent) {
  return "table inet tolvar_loss {\n"
         "  counter dtls_first { }\n"
         "  counter periodic_loss { }\n"
         "  counter random_loss { }\n"
         "  chain output {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    meta l4proto udp @th,64,8 0x16 @th,88,64 0 counter name \"dtls_first\" drop\n"
         "    meta l4proto udp @th,64,8 0x17 numgen inc mod 20 0 counter name \"periodic_loss\" drop\n"
         "    meta l4proto udp @th,64,8 20-63 numgen random mod 100 < " +
         std::to_string(percent) +
         " counter name \"random_loss\" drop\n"
         "  }\n"
         "}\n";
}

// Runs a command to its end; its exit status (-1 on time-out).
int run(std::vector<std::string> argv, const std::string& input = "") {
  ChildProcess child(std::move(argv));
  if (!input.empty()) child.writeLine(input);
  child.closeInput();
  while (child.readLine(30s)) {
  }
  return child.wait(30s);
}

// The packets a counter of the loss table has matched, in the current
// namespace or (with `prefix` "ip netns exec NAME") in another.
long counted(const std::vector<std::string>& prefix, const std::string& counter) {
  std::vector<std::string> argv = prefix;
  for (const char* a : {"/usr/sbin/nft", "list", "counter", "inet", "tolvar_loss"}) argv.emplace_back(a);
  argv.push_back(counter);
  ChildProcess child(argv);
  child.closeInput();
  std::string text;
  while (auto line = child.readLine(30s)) text += *line + "\n";
  child.wait(30s);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("packets ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

// The other end's namespace, made and removed by the test.
class PeerNamespace {
 public:
  explicit PeerNamespace(std::string name) : name_(std::move(name)) {
    ok_ = run({"/usr/sbin/ip", "netns", "add", name_}) == 0;
  }
  ~PeerNamespace() {
    if (ok_) run({"/usr/sbin/ip", "netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::vector<std::string> exec() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  bool ok_ = false;
};

void runThroughLoss(int percent, uint32_t messages) {
  ASSERT_TRUE(testing::NetworkNamespace::available()) << "needs root and iproute2 (label root)";
  testing::NetworkNamespace near;  // this thread's, and our connection's
  ASSERT_TRUE(near.ok()) << near.error();
  PeerNamespace far(near.name() + "-far");
  ASSERT_TRUE(far.ok());
  ASSERT_TRUE(near.ip({"link", "add", "loss-a", "type", "veth", "peer", "name", "loss-b", "netns", far.name()}));
  ASSERT_TRUE(near.ip({"addr", "add", "10.81.0.1/24", "dev", "loss-a"}));
  ASSERT_TRUE(near.ip({"link", "set", "loss-a", "up"}));
  ASSERT_EQ(run({"/usr/sbin/ip", "-n", far.name(), "addr", "add", "10.81.0.2/24", "dev", "loss-b"}), 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "-n", far.name(), "link", "set", "loss-b", "up"}), 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "-n", far.name(), "link", "set", "lo", "up"}), 0);
  const std::string rules = lossRules(percent);
  ASSERT_EQ(run({"/usr/sbin/nft", "-f", "-"}, rules), 0);
  auto inFar = far.exec();
  inFar.insert(inFar.end(), {"/usr/sbin/nft", "-f", "-"});
  ASSERT_EQ(run(inFar, rules), 0);

  // Both ends allow the handshake 30 s: at 10 % loss, a few lost flights in
  // a row double DTLS's and SCTP's retransmission timers past the default
  // 10 s (one run in ten failed so while the probe kept that default).
  constexpr auto kSetupDeadline = 30s;
  Configuration ours;
  ours.localAddresses = {"10.81.0.1"};
  ours.connectivityDeadline = kSetupDeadline;
  ours.handshakeDeadline = kSetupDeadline;
  auto probe = far.exec();
  probe.insert(probe.end(), {TOLVAR_RTC_PROBE, "--answer", "--echo", "--local", "--timeout", "600",
                             "--handshake-deadline", std::to_string(kSetupDeadline.count())});
  testing::ProbePeer peer(ours, probe);
  ASSERT_TRUE(peer.waitOpen(60s)) << peer.error() << peer.probe().stderrText();
  // Both sides lost their first handshake flight and sent it again.
  EXPECT_GE(counted({}, "dtls_first"), 1);
  EXPECT_GE(counted(far.exec(), "dtls_first"), 1);

  ASSERT_TRUE(peer.sendNumbered(messages, 1100));
  ASSERT_TRUE(peer.signal().waitFor([&] { return peer.echoed().size() >= messages; }, 300s));
  {
    std::lock_guard lock(peer.signal().mutex());
    std::vector<uint32_t> expected(messages);
    for (uint32_t i = 0; i < messages; ++i) expected[i] = i;
    EXPECT_EQ(peer.echoed(), expected);
  }
  // The loss was real on both ways.
  EXPECT_GT(counted({}, "periodic_loss"), 0);
  EXPECT_GT(counted(far.exec(), "periodic_loss"), 0);
}

TEST(LossyPath, OnePercentLossEveryMessageOnceAndInOrder) { runThroughLoss(1, 3000); }

TEST(LossyPath, TenPercentLossEveryMessageOnceAndInOrder) { runThroughLoss(10, 600); }

}  // namespace
}  // namespace tolvar::rtc
