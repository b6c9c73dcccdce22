// A full tunnel that keeps the daemon's own traffic out by its service
// user's uid: that user's packets take the main table's routes (or none at
// all), every other user's go into the tunnel, and the rules leave with the
// tunnel. Each case runs in a forked child inside namespaces of its own, so
// the test runner's routing is never touched. Root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/forked_child.h"
#include "tests/support/shell_command.h"
#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/own_traffic.h"

#include <fmt/format.h>

namespace tolvar::tun {
namespace {

using tolvar::testing::inChild;
using tolvar::testing::output;
using tolvar::testing::run;

// Two unprivileged uids that differ, passed as plain numbers to setresuid, so neither needs an
// account on the machine.
constexpr uint32_t kServiceUid = 64123;
constexpr uint32_t kOtherUid = 64124;
constexpr const char* kOutsideAddress = "203.0.113.5";
constexpr uint16_t kOutsidePort = 4000;
// Eleven characters, which fits the kernel's limit of 15 for an interface name.
constexpr const char* kTunnelName = "tolvar-uidt";
// A bound for a packet that is on its way, so a failure ends the test
// instead of hanging it; a packet that arrives ends the wait at once.
constexpr int kPacketBoundMs = 3000;



// Opens the handle that `ip netns add` leaves under /run/netns. setns moves the calling thread
// alone, and the thread keeps the namespace after the descriptor is closed.
bool enterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// The client's namespace, whose main table's default route leads over a
// veth pair to the outside one, where kOutsideAddress answers on a UDP
// port: an address only a default route reaches, as the internet is.
class Namespaces {
 public:
  // The names carry the process id, so two runs on one machine don't collide.
  Namespaces()
      : client_(fmt::format("tolvar-uidc-{}", ::getpid())), outside_(fmt::format("tolvar-uido-{}", ::getpid())) {
    // The modulo keeps the interface names within 15 characters: pid 4194301 gives "tuid194301a",
    // which is 11.
    const std::string veth = fmt::format("tuid{}", ::getpid() % 1000000);
    // The steps are chained with &&, so the first failure stops the rest and leaves ready_ false.
    // The default route comes last because its gateway must already be reachable through an
    // addressed link that is up.
    ready_ = run(fmt::format("ip netns add {0} && ip netns add {1} && "
                             "ip link add {2}a netns {0} type veth peer name {2}b netns {1} && "
                             "ip -n {0} link set lo up && ip -n {1} link set lo up && "
                             "ip -n {0} addr add 10.79.0.1/24 dev {2}a && ip -n {0} link set {2}a up && "
                             "ip -n {1} addr add 10.79.0.2/24 dev {2}b && ip -n {1} link set {2}b up && "
                             "ip -n {1} addr add {3}/32 dev lo && "
                             "ip -n {0} route add default via 10.79.0.2",
                             client_, outside_, veth, kOutsideAddress));
  }
  // The two deletions are joined by a semicolon, so the second runs even when the first fails, as
  // after a setup that stopped half way. The veth pair goes with its namespaces.
  ~Namespaces() {
    (void)run(fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", client_, outside_));
  }
  // A copy's destructor would delete the namespaces under the original.
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool ready() const { return ready_; }
  const std::string& client() const { return client_; }

  // The outside address's UDP socket, made in the outside namespace by the
  // calling (single-threaded) process, which then stays in its own.
  int outsideSocket() const {
    // The handle to the caller's own namespace is taken before leaving it, since it is the way
    // back.
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && enterNamespace(outside_)) {
      // A socket belongs to the namespace it was created in, so it goes on receiving there after
      // the process has returned to its own.
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kOutsidePort);
      inet_pton(AF_INET, kOutsideAddress, &address.sin_addr);
      // A failed bind ends as -1, the same result as a namespace or socket that couldn't be
      // opened. The caller owns the descriptor otherwise.
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
      }
      (void)::setns(own, CLONE_NEWNET);
    }
    if (own >= 0) ::close(own);
    return fd;
  }

 private:
  std::string client_;
  std::string outside_;
  bool ready_ = false;
};

// Creates the device in the caller's current namespace, so enterNamespace has to come first. The
// device isn't made persistent: it lives as long as the returned descriptor is open.
int openTunnelDevice() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  // With IFF_NO_PI a read starts directly at the IP header, with no extra prefix, which
  // whereItWent counts on for its size check.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, kTunnelName, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one datagram to the outside address as `uid`, from a grandchild
// that becomes that user: "sent", or the error the kernel gave.
std::string sendAs(uint32_t uid, const std::string& payload) {
  // The change of user can't be undone, so it happens in a process of its own and the caller stays
  // root for its later ip commands.
  return inChild([&] {
    // The group changes first: once the uid is no longer 0, the process has lost the right to
    // change its gid.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return std::string("setresuid failed");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kOutsidePort);
    inet_pton(AF_INET, kOutsideAddress, &address.sin_addr);
    // For UDP the routing decision is made inside this call, so a route that is refused shows up
    // here as an error and not as a lost packet.
    const bool sent =
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return sent ? std::string("sent") : std::string(std::strerror(error));
  });
}


// Where the datagram carrying `payload` went: "outside", "tunnel" or
// "nowhere" (within the bound).
std::string whereItWent(int outside, int tunnel, const std::string& payload) {
  std::array<uint8_t, 2048> buffer{};
  // Unrelated packets use up attempts, so a chatty device can't keep the loop going: at most 16
  // waits of 3 seconds each.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<pollfd, 2> waiting{{{.fd = outside, .events = POLLIN, .revents = 0},
                                   {.fd = tunnel, .events = POLLIN, .revents = 0}}};
    // A timeout and a failed poll both count as "nowhere".
    if (::poll(waiting.data(), waiting.size(), kPacketBoundMs) <= 0) return "nowhere";
    if (waiting[0].revents & POLLIN) {
      const ssize_t got = ::recv(outside, buffer.data(), buffer.size(), 0);
      // The UDP socket delivers the bare payload, so the whole datagram must match. The tunnel
      // side sees the headers too and compares the end of the packet instead.
      if (got > 0 && std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(got)) == payload) {
        return "outside";
      }
    }
    if (waiting[1].revents & POLLIN) {
      // Whatever else the kernel sends into a fresh device is skipped.
      const ssize_t got = ::read(tunnel, buffer.data(), buffer.size());
      // A failed read becomes an empty string, which the size check below turns down.
      const std::string packet(reinterpret_cast<char*>(buffer.data()), got > 0 ? static_cast<size_t>(got) : 0);
      // The payload is the last part of the packet. For "from root" that is 20 bytes of IP header,
      // 8 of UDP header and 9 of payload, 37 in all.
      if (packet.size() > sizeof(iphdr) && packet.ends_with(payload)) return "tunnel";
    }
  }
  return "nowhere";
}

// `family` is the ip option itself, "-4" or "-6", since IPv4 and IPv6 rules are listed separately.
std::string rulesOf(std::string_view family, const std::string& ns) {
  return output(fmt::format("ip -n {} {} rule show", ns, family));
}

TEST(ServiceUserRulesTest, TheServiceUsersPacketsPassBesideTheTunnelAndEveryoneElsesEnterIt) {
  Namespaces namespaces;
  ASSERT_TRUE(namespaces.ready());
  // Made before the child is forked, so the child inherits the descriptor and can watch both ends
  // from the client's namespace.
  const int outside = namespaces.outsideSocket();
  ASSERT_GE(outside, 0) << std::strerror(errno);

  // The child reports failures as text and an empty string means success, so a mismatch prints
  // what went wrong.
  EXPECT_EQ(inChild([&] {
              if (!enterNamespace(namespaces.client())) return std::string("setns failed");
              const int tunnel = openTunnelDevice();
              if (tunnel < 0) return fmt::format("TUN device: {}", std::strerror(errno));
              // The kernel refuses a route over a link that is down, so the device is brought up
              // before anything is routed through it. The address gives tunnelled packets a
              // source.
              if (!run(fmt::format("ip addr add 100.64.9.2/24 dev {0} && ip link set {0} up", kTunnelName))) {
                return std::string("configuring the TUN device failed");
              }
              if (auto s = routeEverythingThrough(kTunnelName, {.serviceUid = kServiceUid}); !s) {
                return "route everything through: " + s.error().text();
              }
              // The order matters: a case with mainHasDefault false deletes the default route and
              // nothing puts it back, so the cases that need it come first. `where` is left empty
              // when the send itself is expected to fail.
              const struct {
                const char* name;
                uint32_t uid;
                bool mainHasDefault;
                const char* sent;
                const char* where;
              } cases[] = {
                  {"the service user, the main table's default", kServiceUid, true, "sent", "outside"},
                  {"another user", kOtherUid, true, "sent", "tunnel"},
                  {"root", 0, true, "sent", "tunnel"},
                  // Nothing of the service user falls through into the tunnel.
                  {"the service user, no default in main", kServiceUid, false, std::strerror(ENETUNREACH), ""},
                  {"another user, no default in main", kOtherUid, false, "sent", "tunnel"},
              };
              std::string report;
              for (const auto& c : cases) {
                // The last case runs this again with the route already gone, so the failure is
                // ignored.
                if (!c.mainHasDefault) (void)run("ip route del default 2>/dev/null");
                // Each case has its own payload, so a packet left over from an earlier case isn't
                // taken for this one's.
                const std::string payload = fmt::format("from {}", c.name);
                const std::string sent = sendAs(c.uid, payload);
                if (sent != c.sent) {
                  report += fmt::format("{}: {} instead of {}; ", c.name, sent, c.sent);
                  // A failed case is added to the report and the remaining ones still run.
                  continue;
                }
                // An expected send error leaves no packet to look for, so the wait for one is
                // skipped.
                if (sent != "sent") continue;
                if (const auto where = whereItWent(outside, tunnel, payload); where != c.where) {
                  report += fmt::format("{}: went {} instead of {}; ", c.name, where, c.where);
                }
              }
              ::close(tunnel);
              return report;
            }),
            "");
  ::close(outside);
}

TEST(ServiceUserRulesTest, TheRulesComeForBothFamiliesAndLeaveWithTheTunnel) {
  Namespaces namespaces;
  ASSERT_TRUE(namespaces.ready());
  // A range of one uid, in the form ip prints it: "uidrange 64123-64123".
  const std::string uidRange = fmt::format("uidrange {0}-{0}", kServiceUid);
  EXPECT_EQ(inChild([&] {
              if (!enterNamespace(namespaces.client())) return std::string("setns failed");
              // No packet is sent in this test, so the device gets no address.
              const int tunnel = openTunnelDevice();
              if (tunnel < 0 || !run(fmt::format("ip link set {} up", kTunnelName))) return std::string("TUN failed");
              if (auto s = routeEverythingThrough(kTunnelName, {.serviceUid = kServiceUid}); !s) {
                return "route everything through: " + s.error().text();
              }
              std::string report;
              // Matched as text against ip's listing, including the tab after the priority and its
              // colon.
              const std::string expected[] = {
                  fmt::format("{}:\tfrom all {} lookup main", kServiceUserPriority, uidRange),
                  fmt::format("{}:\tfrom all {} unreachable", kServiceUserEndPriority, uidRange),
              };
              for (const std::string_view family : {"-4", "-6"}) {
                const std::string rules = rulesOf(family, namespaces.client());
                for (const auto& rule : expected) {
                  if (rules.find(rule) == std::string::npos) report += fmt::format("{} lacks \"{}\"; ", family, rule);
                }
              }
              // The device is still open here, so the rules must go through this call and not
              // because their interface vanished.
              stopRoutingEverythingThrough();
              for (const std::string_view family : {"-4", "-6"}) {
                const std::string rules = rulesOf(family, namespaces.client());
                // Beyond the two uid rules checked above, the suppress and tunnel priorities must
                // be gone in both families too.
                for (const unsigned priority :
                     {kServiceUserPriority, kServiceUserEndPriority, kSuppressPriority, kTunnelPriority}) {
                  if (rules.find(fmt::format("{}:", priority)) != std::string::npos) {
                    report += fmt::format("{} keeps rule {} after the stop; ", family, priority);
                  }
                }
              }
              ::close(tunnel);
              return report;
            }),
            "");
}

// The tunnel starts only where the exemption holds for the process itself.
TEST(ServiceUserRulesTest, TheFullTunnelStartsOnlyAsTheExemptedUserWhoIsNotRoot) {
  // Each case gets a fresh child, because a process that gave up root couldn't take on the next
  // case's user.
  const struct {
    const char* name;
    uint32_t runAs;
    std::optional<uint32_t> exempted;
    bool keptOut;
  } cases[] = {
      {"the exempted user", kServiceUid, kServiceUid, true},
      {"another user than the exempted one", kOtherUid, kServiceUid, false},
      {"root, exempted", 0, 0, false},
      {"a user without a cgroup or an exemption", kServiceUid, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inChild([&] {
                // Root cases skip the switch and keep the uid the test already runs with.
                if (c.runAs != 0 && (::setresgid(c.runAs, c.runAs, c.runAs) != 0 ||
                                     ::setresuid(c.runAs, c.runAs, c.runAs) != 0)) {
                  return std::string("setresuid failed");
                }
                // Asks the check directly, without a device or routes, so the answer depends on
                // the process's uid and the exemption passed in.
                return std::string(ownTrafficIsKeptOut({.serviceUid = c.exempted}) ? "kept out" : "refused");
              }),
              c.keptOut ? "kept out" : "refused")
        << c.name;
  }
  // As root, the daemon refuses the mode outright.
  EXPECT_EQ(inChild([] { return std::string(OwnTrafficExemption::ofThisUser() ? "granted" : "refused"); }), "refused");
  EXPECT_EQ(inChild([] {
              if (::setresgid(kServiceUid, kServiceUid, kServiceUid) != 0 ||
                  ::setresuid(kServiceUid, kServiceUid, kServiceUid) != 0) {
                return std::string("setresuid failed");
              }
              auto exemption = OwnTrafficExemption::ofThisUser();
              // Being granted isn't enough: the exemption must also name the uid the process
              // switched to.
              const bool granted = exemption && exemption->serviceUid == kServiceUid;
              return std::string(granted ? "granted" : "refused");
            }),
            "granted");
}

}  // namespace
}  // namespace tolvar::tun
