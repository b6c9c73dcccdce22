// The client tunnel on a real TUN device, each test in a network namespace
// of its own (root): the machine's packets through the adapter into the mesh
// and back, the adapter's configuration, and the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <mutex>

#include "tests/anchor/mesh_stack.h"
#include "tests/support/captured_log.h"
#include "tests/support/own_traffic_cgroup.h"
#include "tests/support/shell_command.h"
#include "tolvar-daemon/daemon/client_tunnel.h"
#include "tolvar-portal/portal.h"
#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/routing_netlink.h"

namespace tolvar::daemon {
namespace {

using namespace std::chrono_literals;
using anchor::testing::eventually;
using tolvar::testing::output;

// Every test of this binary runs in a new network namespace with only its
// loopback up: the tunnel's adapter and routes touch nothing of the host.
class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "these tests need root (CAP_SYS_ADMIN) for a network namespace: "
                                        << std::strerror(errno);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(socket, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(socket, SIOCSIFFLAGS, &ifr), 0);
    ::close(socket);
  }
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NetworkNamespace);
auto* const kOwnTraffic = static_cast<testing::OwnTrafficEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing::OwnTrafficEnvironment));

// Moves the whole process into the cgroup of `directory` (its cgroup.procs).
bool moveProcessTo(const std::string& directory) {
  std::ofstream procs(directory + "/cgroup.procs");
  procs << getpid() << '\n';
  procs.flush();
  return static_cast<bool>(procs);
}

uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (size % 2) sum += uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A UDP datagram in an IPv4 packet of `size` bytes in all (no UDP checksum).
anchor::Packet udpPacket(const netip::Address& src, const netip::Address& dst, uint16_t port, size_t size) {
  anchor::Packet packet(size, 0x5a);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  packet[6] = packet[7] = 0;  // not a fragment
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  packet[10] = packet[11] = 0;
  std::copy_n(src.bytes16().begin() + 12, 4, packet.begin() + 12);
  std::copy_n(dst.bytes16().begin() + 12, 4, packet.begin() + 16);
  const uint16_t sum = checksum(packet.data(), 20);
  packet[10] = static_cast<uint8_t>(sum >> 8);
  packet[11] = static_cast<uint8_t>(sum);
  const size_t udp = size - 20;
  packet[20] = 0x30;  // source port 12345
  packet[21] = 0x39;
  packet[22] = static_cast<uint8_t>(port >> 8);
  packet[23] = static_cast<uint8_t>(port);
  packet[24] = static_cast<uint8_t>(udp >> 8);
  packet[25] = static_cast<uint8_t>(udp);
  packet[26] = packet[27] = 0;
  return packet;
}


std::string routingState() {
  return output("ip -4 rule; ip -4 route show table all; ip -6 rule; ip -6 route show table all");
}

// True once a datagram the machine sends to `to` comes out of `peer`.
bool reaches(anchor::Anchor& peer, const netip::Address& to, std::chrono::milliseconds within) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  std::memcpy(&address.sin_addr, to.bytes16().data() + 12, 4);
  const bool arrived = eventually([&] {
    (void)sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(5ms);
    std::vector<anchor::Packet> batch(64);
    return peer.Read(batch, batch.size()) > 0;
  }, within);
  ::close(sender);
  return arrived;
}

bool hasFullTunnelRules() {
  const std::string rules = output("ip -4 rule");
  return rules.find("5209:\tnot from all fwmark 0x7476 lookup 29814") != std::string::npos &&
         output("ip -4 route show table 29814").find("default dev tolvar") != std::string::npos;
}

class ClientTunnelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.plainLines()) fmt::print(stderr, "{}\n", line);
    }
  }

  SkivStartParams params(const std::string& name) {
    return {stack_.server().baseUrl(), anchor::testing::kMeshToken, name, "demo", "local", true};
  }

  tolvar::testing::CapturedLog log_;
  anchor::testing::MeshStack stack_;
};

TEST_F(ClientTunnelTest, TheMachinesPacketsCrossTheMeshWholeBothWays) {
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  auto peer = stack_.start("laptop-p", anchor::testing::anchorOptions());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(tunnel.device());
  const auto own = *tunnel.anchor()->ip();
  const auto peerIP = *peer->ip();
  EXPECT_TRUE(log_.contains(fmt::format("Set Tolvar TUN tolvar to {}", own.toString())));

  // The machine sends to the peer's overlay address: the kernel routes it
  // into the adapter, the tunnel into the mesh. The first datagrams drop
  // while the tether opens.
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, peerIP.bytes16().data() + 12, 4);
  std::vector<anchor::Packet> got;
  auto sendAndTake = [&](size_t payload) {
    std::vector<char> data(payload, 'x');
    (void)sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<anchor::Packet> batch(64);
    const size_t n = peer->Read(batch, batch.size());
    for (size_t i = 0; i < n; ++i) got.push_back(std::move(batch[i]));
  };
  ASSERT_TRUE(eventually([&] {
    sendAndTake(100);
    std::this_thread::sleep_for(5ms);
    return !got.empty();
  }, 20s));
  // 1472 + 28 and 32 + 28 bytes: the packets arrive with exactly the sizes
  // the machine sent.
  for (size_t payload : {size_t{1472}, size_t{32}}) {
    std::vector<char> data(payload, 'y');
    ASSERT_EQ(sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload));
  }
  // Stragglers of the warm-up (128 bytes) may still come first.
  std::vector<size_t> sizes;
  ASSERT_TRUE(eventually([&] {
    std::vector<anchor::Packet> batch(64);
    const size_t n = peer->Read(batch, batch.size());
    for (size_t i = 0; i < n; ++i) {
      if (batch[i].size() != 128) sizes.push_back(batch[i].size());
    }
    return sizes.size() >= 2;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{1500, 60}));
  ::close(sender);

  // The peer answers: its packets come out of the adapter to a socket on
  // the tunnel's overlay address.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(4242);
  std::memcpy(&at.sin_addr, own.bytes16().data() + 12, 4);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  timeval wait{0, 100000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<char> datagram(2000);
  ssize_t received = -1;
  ASSERT_TRUE(eventually([&] {
    (void)peer->outboundQueue().tryPush(udpPacket(peerIP, own, 4242, 1400));
    received = recv(receiver, datagram.data(), datagram.size(), 0);
    return received > 0;
  }, 20s));
  EXPECT_EQ(received, 1400 - 28);
  ::close(receiver);

  ASSERT_TRUE(tunnel.Stop());
  EXPECT_EQ(if_nametoindex("tolvar"), 0u);
  EXPECT_TRUE(eventually([&] {
    return log_.contains("Skiv ingress stopped") && log_.contains("Skiv egress stopped");
  }));
  size_t ingress = 0, egress = 0;
  for (const auto& line : log_.lines()) {
    ingress += line.find("Skiv ingress stopped") != std::string::npos;
    egress += line.find("Skiv egress stopped") != std::string::npos;
  }
  EXPECT_EQ(ingress, 1u);
  EXPECT_EQ(egress, 1u);
  EXPECT_TRUE(tunnel.Stop());
  peer->Stop();
}

// Everything but the daemon's own (marked) traffic and what the main table
// knows more specifically goes into the tunnel; the stop restores the rules
// and routes exactly, also over the leftovers of a tunnel killed hard.
TEST_F(ClientTunnelTest, FullTunnelRoutingComesAndGoesWithoutATrace) {
  const std::string before = routingState();
  // A daemon killed hard left its rules (its route went with its device).
  ASSERT_TRUE(tun::netlink::addRule({.family = AF_INET, .priority = tun::kSuppressPriority, .table = 254,
                                     .suppressPrefixLength = 0, .notFwmark = std::nullopt, .uid = std::nullopt,
                                     .unreachable = false}));
  ASSERT_TRUE(tun::netlink::addRule({.family = AF_INET, .priority = tun::kTunnelPriority,
                                     .table = tun::kTunnelTable, .suppressPrefixLength = std::nullopt,
                                     .notFwmark = tun::kOwnTrafficMark, .uid = std::nullopt, .unreachable = false}));
  EXPECT_EQ(output("ip -4 rule | grep -c 520"), "2\n");
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  EXPECT_TRUE(log_.contains("Set Tolvar TUN tolvar as alternate gateway"));
  const std::string rules = output("ip -4 rule");
  EXPECT_NE(rules.find("5208:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("5209:\tnot from all fwmark 0x7476 lookup 29814"), std::string::npos) << rules;
  size_t ours = 0;
  for (size_t at = rules.find("520"); at != std::string::npos; at = rules.find("520", at + 1)) ++ours;
  EXPECT_EQ(ours, 2u) << "the leftovers were removed, not added to:\n" << rules;
  EXPECT_NE(output("ip -4 route show table 29814").find("default dev tolvar"), std::string::npos);
  EXPECT_NE(output("ip -6 rule").find("not from all fwmark 0x7476 lookup 29814"), std::string::npos);
  EXPECT_NE(output("ip -6 route get 2001:db8::9").find("dev tolvar"), std::string::npos);
  // A public address now leaves through the tunnel; the daemon's own marked
  // traffic and loopback do not.
  EXPECT_NE(output("ip -4 route get 203.0.113.9").find("dev tolvar"), std::string::npos);
  EXPECT_EQ(output("ip -4 route get 203.0.113.9 mark 0x7476").find("dev tolvar"), std::string::npos);
  EXPECT_NE(output("ip -4 route get 127.0.0.1").find("dev lo"), std::string::npos);

  ASSERT_TRUE(tunnel.Stop());
  EXPECT_EQ(routingState(), before);
}

// A daemon whose own sockets are not marked (it could not enter its cgroup)
// refuses a full tunnel before it makes an adapter or logs in anywhere: its
// own lookups and connections would enter the tunnel.
TEST_F(ClientTunnelTest, AFullTunnelIsRefusedWhileTheDaemonsOwnTrafficIsUnmarked) {
  const std::string before = routingState();
  const std::string cgroup = kOwnTraffic->directory();
  ASSERT_TRUE(moveProcessTo(std::filesystem::path(cgroup).parent_path()));
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  skiv tunnel(options);
  auto started = tunnel.Start(params("laptop-t"), {});
  ASSERT_TRUE(moveProcessTo(cgroup));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("refusing a full tunnel: own traffic is not marked"))
      << started.error().text();
  EXPECT_TRUE(log_.contains(started.error().text()));
  EXPECT_EQ(if_nametoindex("tolvar"), 0u);
  EXPECT_EQ(routingState(), before);
  EXPECT_TRUE(tunnel.Stop());
}

// A real adapter that the system knows under another name than it says, so
// that configuring it fails at the first step.
class MisnamedDevice final : public tun::TunDevice {
 public:
  explicit MisnamedDevice(std::unique_ptr<tun::TunDevice> device) : device_(std::move(device)) {}
  size_t batchSize() const override { return device_->batchSize(); }
  Result<size_t> mtu() const override { return device_->mtu(); }
  const std::string& name() const override { return name_; }
  Result<size_t> read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return device_->read(bufs, sizes, offset);
  }
  Status write(std::span<const std::vector<uint8_t>> bufs, size_t offset) override {
    return device_->write(bufs, offset);
  }
  void interruptRead() override { device_->interruptRead(); }
  Status close() override { return device_->close(); }

 private:
  std::unique_ptr<tun::TunDevice> device_;
  std::string name_ = "tolvar-gone";
};

// The first configuration step fails: the rest is not tried (no rules, no
// routes), the failure is logged, and the start still succeeds, as the
// tunnel runs on without what failed.
TEST_F(ClientTunnelTest, AConfigurationThatFailsAtTheFirstStepStopsThereAndTheStartGoesOn) {
  const std::string before = routingState();
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  options.makeDevice = []() -> Result<std::unique_ptr<tun::TunDevice>> {
    auto device = tun::createTunDevice(tun::kAdapterName, tun::kMtu);
    if (!device) return std::move(device).error();
    return std::unique_ptr<tun::TunDevice>(std::make_unique<MisnamedDevice>(std::move(*device)));
  };
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  EXPECT_TRUE(log_.contains("failed to configure Tolvar TUN tolvar-gone IP address: SIOCSIFADDR: No such device"));
  EXPECT_FALSE(log_.contains("Got Tolvar TUN"));
  EXPECT_FALSE(log_.contains("alternate gateway"));
  EXPECT_EQ(routingState(), before);
  EXPECT_TRUE(tunnel.Stop());
  EXPECT_EQ(routingState(), before);
}

TEST_F(ClientTunnelTest, AStartThatFailsBeforeTheAdapterExistsStopsCleanly) {
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  options.makeDevice = [] {
    return Result<std::unique_ptr<tun::TunDevice>>(Error("Error creating interface: no driver"));
  };
  skiv tunnel(options);
  auto started = tunnel.Start(params("laptop-t"), {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Error creating interface: no driver");
  EXPECT_TRUE(tunnel.Stop());
  EXPECT_TRUE(log_.contains("failed to get Tolvar TUN tolvar interface index"));
}

TEST_F(ClientTunnelTest, AFailedAnchorStartLeavesNoAdapterAfterTheStop) {
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  skiv tunnel(options);
  auto p = params("laptop-t");
  p.anchorToken = "not-a-token";
  ASSERT_FALSE(tunnel.Start(p, {}));
  EXPECT_NE(if_nametoindex("tolvar"), 0u);
  EXPECT_TRUE(tunnel.Stop());
  EXPECT_EQ(if_nametoindex("tolvar"), 0u);
}

// The anchor ends by itself (its session expired while the machine slept):
// the tunnel knows at once, keeps the machine's traffic inside (the rules and
// the tunnel's route stay), logs in again with a new anchor and carries
// traffic again, until the user stops it.
TEST_F(ClientTunnelTest, ATunnelWhoseSessionExpiredLogsInAgainAndNeverLetsTrafficOutMeanwhile) {
  const std::string before = routingState();
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  options.reconnect = {.first = 50ms, .last = 200ms, .random = [] { return 0.5; }};
  std::mutex attemptsMutex;
  std::vector<bool> attempts;
  options.onReconnectAttempt = [&](const Status& s) {
    std::lock_guard lock(attemptsMutex);
    attempts.push_back(s.ok());
  };
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  auto peer = stack_.start("laptop-p", anchor::testing::anchorOptions());
  ASSERT_TRUE(peer);
  const auto peerIP = *peer->ip();
  ASSERT_TRUE(reaches(*peer, peerIP, 20s));

  const auto first = tunnel.anchor();
  const auto firstSession = first->session()->ID;
  // The API server no longer knows the session: the next renewal is
  // answered 403 and ends the anchor.
  ASSERT_TRUE(first->Logout());
  auto renewed = first->renewSession();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "session expired");
  EXPECT_FALSE(first->IsAlive());
  EXPECT_FALSE(tunnel.Ended());
  // Whether or not the new anchor is up yet, the machine's traffic has
  // nowhere to go but the tunnel.
  EXPECT_TRUE(hasFullTunnelRules()) << routingState();

  ASSERT_TRUE(eventually([&] { return tunnel.reconnections() == 1; }, 20s));
  const auto second = tunnel.anchor();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->IsAlive());
  EXPECT_NE(second->session()->ID, firstSession);
  EXPECT_TRUE(hasFullTunnelRules()) << routingState();
  EXPECT_TRUE(log_.contains("Skiv anchor ended; starting a new one"));
  EXPECT_TRUE(log_.contains("Skiv anchor is back"));
  EXPECT_TRUE(reaches(*peer, peerIP, 20s));
  {
    std::lock_guard lock(attemptsMutex);
    EXPECT_EQ(attempts, std::vector<bool>{true});
  }

  ASSERT_TRUE(tunnel.Stop());
  EXPECT_FALSE(second->IsAlive());
  EXPECT_EQ(routingState(), before);
  peer->Stop();
}

// While the API server is away, every new anchor fails to start: the tunnel
// keeps trying, its routes stay, and the stop ends the trying at once.
TEST_F(ClientTunnelTest, ATunnelKeepsTryingWhileTheApiServerIsAwayAndStopsWhenAsked) {
  const std::string before = routingState();
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  options.reconnect = {.first = 10ms, .last = 40ms, .random = [] { return 0.0; }};
  std::mutex attemptsMutex;
  std::condition_variable attempted;
  size_t failures = 0;
  options.onReconnectAttempt = [&](const Status& s) {
    std::lock_guard lock(attemptsMutex);
    if (!s) ++failures;
    attempted.notify_all();
  };
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  stack_.server().stop();
  tunnel.anchor()->Stop();
  {
    std::unique_lock lock(attemptsMutex);
    ASSERT_TRUE(attempted.wait_for(lock, 20s, [&] { return failures >= 3; }));
  }
  EXPECT_TRUE(hasFullTunnelRules()) << routingState();
  EXPECT_TRUE(log_.contains("Skiv failed to start a new anchor: "));
  ASSERT_TRUE(tunnel.Stop());
  EXPECT_EQ(tunnel.reconnections(), 0u);
  EXPECT_EQ(if_nametoindex("tolvar"), 0u);
  EXPECT_EQ(routingState(), before);
}

// Where the device takes no IPv6 route, IPv6 is refused while the tunnel
// runs rather than sent beside it; the stop takes the refusal away too.
TEST_F(ClientTunnelTest, IPv6ThatCannotEnterTheTunnelIsBlockedNotSentOutside) {
  const std::string before = routingState();
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  skiv tunnel(options);
  const bool started = static_cast<bool>(tunnel.Start(params("laptop-t"), {}));
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.default.disable_ipv6=0"), 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(log_.contains("IPv6 traffic is blocked while Tolvar TUN tolvar runs"));
  EXPECT_NE(output("ip -6 route show table 29814").find("unreachable default"), std::string::npos)
      << routingState();
  EXPECT_NE(output("ip -6 rule").find("not from all fwmark 0x7476 lookup 29814"), std::string::npos);
  EXPECT_EQ(output("ip -6 route get 2001:db8::9 2>&1").find("dev "), std::string::npos)
      << output("ip -6 route get 2001:db8::9 2>&1");
  ASSERT_TRUE(tunnel.Stop());
  EXPECT_EQ(routingState(), before);
}

// The machine's network changes under a running tunnel (an uplink gets a
// new address, as after a roam): the anchor connects to the broker again at
// once instead of waiting for its old connection to time out, and traffic
// flows on. Changes on the tunnel's own device do not count.
TEST_F(ClientTunnelTest, ANetworkChangeMakesTheAnchorReconnectAtOnce) {
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  options.reconnect.networkSettle = 50ms;
  skiv tunnel(options);
  ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
  auto peer = stack_.start("laptop-p", anchor::testing::anchorOptions());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(reaches(*peer, *peer->ip(), 20s));
  auto subscriptions = [&] {
    size_t count = 0;
    for (const auto& line : log_.lines()) count += line.find("Anchor laptop-t subscribed to control plane") != std::string::npos;
    return count;
  };
  ASSERT_EQ(subscriptions(), 1u);
  EXPECT_FALSE(log_.contains("sees a network change"));

  ASSERT_EQ(std::system("ip link add uplink30 type veth peer name uplink30p && "
                        "ip addr add 192.0.2.30/24 dev uplink30 && "
                        "ip link set uplink30 up"),
            0);
  EXPECT_TRUE(eventually([&] { return subscriptions() == 2; }, 20s));
  EXPECT_TRUE(log_.contains("Anchor laptop-t sees a network change: reconnecting to kelm, renewing tethers"));
  EXPECT_EQ(tunnel.reconnections(), 0u);
  EXPECT_TRUE(reaches(*peer, *peer->ip(), 20s));
  ASSERT_EQ(std::system("ip link del uplink30"), 0);
  ASSERT_TRUE(tunnel.Stop());
  peer->Stop();
}

size_t entriesIn(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Starting and stopping the tunnel over and over leaves nothing behind: the
// threads and descriptors after the last cycle are those after the first
// (the first may make what lives as long as the process: the logger's, the
// TLS library's, the resolver's).
TEST_F(ClientTunnelTest, FiftyStartsAndStopsLeaveNoThreadsOrDescriptorsBehind) {
  ClientTunnelOptions options;
  options.anchor = anchor::testing::anchorOptions();
  auto cycle = [&] {
    skiv tunnel(options);
    ASSERT_TRUE(tunnel.Start(params("laptop-t"), {}));
    ASSERT_TRUE(tunnel.Stop());
  };
  cycle();
  const size_t threads = entriesIn("/proc/self/task");
  const size_t descriptors = entriesIn("/proc/self/fd");
  for (int i = 1; i < 50 && !HasFatalFailure(); ++i) cycle();
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors) << output("ls -l /proc/" + std::to_string(getpid()) + "/fd");
}

// A portal whose session expired while the API server was away logs in
// again with a new anchor on the same device and runs on, instead of ending.
TEST_F(ClientTunnelTest, APortalWhoseSessionExpiredComesBackOnItsOwn) {
  portal::Portal gateway(anchor::testing::anchorOptions(), {.first = 20ms, .last = 100ms, .random = {}});
  ASSERT_TRUE(gateway.Start({.apiBaseUrl = stack_.server().baseUrl(),
                             .anchorToken = anchor::testing::kMeshToken,
                             .name = "gw-pub",
                             .domain = "demo",
                             .region = "local",
                             .isPublic = true,
                             .device = "tolvar-gw30",
                             .exitInterface = {}},
                            {}));
  const auto first = gateway.anchor();
  ASSERT_TRUE(first->Logout());
  ASSERT_FALSE(first->renewSession());
  ASSERT_TRUE(eventually([&] { return log_.contains("Portal anchor is back"); }, 20s));
  EXPECT_NE(gateway.anchor(), first);
  EXPECT_NE(if_nametoindex("tolvar-gw30"), 0u);
  // The new anchor serves the portal's local networks as the first did.
  EXPECT_TRUE(gateway.anchor()->isRoutable("192.168.1.7", gateway.anchor()->GetUID()));
  gateway.Stop();
  EXPECT_EQ(if_nametoindex("tolvar-gw30"), 0u);
}

}  // namespace
}  // namespace tolvar::daemon
