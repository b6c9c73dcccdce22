// A process that entered its own-traffic cgroup has every IPv4 and IPv6
// socket marked by the kernel as it is made: its own, a library's, glibc's
// resolver's, a child's. Each case runs in a forked child, which may move
// between cgroups and namespaces without touching the test runner. Root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/forked_child.h"
#include "tests/support/shell_command.h"
#include "tests/tun/tiny_dns_server.h"
#include "tolvar/tun/full_tunnel.h"
#include "tolvar/tun/own_traffic.h"
#include "tolvar/tun/socket_mark.h"

#include <fmt/format.h>

namespace tolvar::tun {
namespace {

using tolvar::testing::inChild;
using tolvar::testing::run;

constexpr std::string_view kProgram = "tolvar-test-own-traffic";
const int kMark = static_cast<int>(kOwnTrafficMark);


std::string ownCgroupLine() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

std::string markOfNew(int domain, int type) {
  const int fd = ::socket(domain, type, 0);
  if (fd < 0) return fmt::format("socket({}, {}) failed", domain, type);
  const int mark = socketMark(fd);
  ::close(fd);
  const int expected = domain == AF_UNIX ? 0 : kMark;  // local sockets have no routes to choose
  if (mark == expected) return {};
  return fmt::format("socket({}, {}) has mark {:#x}, not {:#x}; ", domain, type, mark, expected);
}

TEST(OwnTrafficTest, EverySocketMadeInsideIsMarkedAlsoALibrarysAndAChilds) {
  EXPECT_EQ(inChild([] {
              std::string report;
              if (ownTrafficIsMarked()) report += "marked before entering; ";
              auto cgroup = OwnTrafficCgroup::enter(kProgram);
              if (!cgroup) return "enter: " + cgroup.error().text();
              if (!ownCgroupLine().ends_with(fmt::format("/{}.{}", kProgram, ::getpid()))) {
                report += "not in its cgroup: " + ownCgroupLine() + "; ";
              }
              if (auto marked = ownTrafficIsMarked(); !marked) report += marked.error().text() + "; ";
              for (int domain : {AF_INET, AF_INET6, AF_UNIX}) {
                for (int type : {SOCK_DGRAM, SOCK_STREAM}) report += markOfNew(domain, type);
              }
              GError* error = nullptr;
              GSocket* made = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
              if (!made) return report + "g_socket_new failed";
              if (socketMark(g_socket_get_fd(made)) != kMark) report += "GLib's socket is not marked; ";
              g_object_unref(made);
              report += inChild([] { return markOfNew(AF_INET, SOCK_DGRAM); });
              return report;
            }),
            "");
}

// `ip netns exec` mounts a fresh /sys for the program, without the cgroup
// mounts under it: the process mounts the hierarchy for itself, privately.
TEST(OwnTrafficTest, AProcessThatSeesNoCgroupHierarchyMountsItForItself) {
  EXPECT_EQ(inChild([] {
              std::string report;
              if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
                  ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
                return fmt::format("a fresh /sys as ip netns exec makes it: {}", std::strerror(errno));
              }
              std::ifstream mounts("/proc/self/mountinfo");
              std::string line;
              while (std::getline(mounts, line)) {
                if (line.find(" - cgroup2 ") != std::string::npos) report += "a cgroup2 mount is still seen; ";
              }
              std::string directory;
              {
                auto cgroup = OwnTrafficCgroup::enter(kProgram);
                if (!cgroup) return report + "enter: " + cgroup.error().text();
                directory = cgroup->directory();
                report += markOfNew(AF_INET, SOCK_STREAM) + markOfNew(AF_INET6, SOCK_DGRAM);
              }
              if (std::filesystem::exists(directory)) report += directory + " outlived the clean exit; ";
              return report;
            }),
            "");
}

// Leaving takes the process back where it came from and removes the cgroup.
TEST(OwnTrafficTest, ACleanExitLeavesNoCgroupBehind) {
  const std::string before = ownCgroupLine();
  std::string directory;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_EQ(inChild([&] {
              std::string report;
              {
                auto cgroup = OwnTrafficCgroup::enter(kProgram);
                if (!cgroup) return "enter: " + cgroup.error().text();
                (void)!::write(pipe[1], cgroup->directory().data(), cgroup->directory().size());
                if (!std::filesystem::is_directory(cgroup->directory())) report += "no cgroup directory; ";
              }
              if (ownCgroupLine() != before) report += "still in " + ownCgroupLine() + "; ";
              if (ownTrafficIsMarked()) report += "still marked after leaving; ";
              return report;
            }),
            "");
  ::close(pipe[1]);
  char buffer[4096];
  const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
  ::close(pipe[0]);
  ASSERT_GT(got, 0);
  directory.assign(buffer, static_cast<size_t>(got));
  EXPECT_NE(directory.find(std::string(kProgram) + "."), std::string::npos) << directory;
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

// A process killed hard leaves its cgroup; the next one of the same program
// removes it, and nothing of a live process or of another program.
TEST(OwnTrafficTest, LeftoversOfDeadProcessesOfTheSameProgramAreSwept) {
  // Where the child's cgroups go: beside the test runner, in its cgroup.
  std::string parent;
  std::string directoryOfKilled;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    ::close(pipe[0]);
    auto cgroup = OwnTrafficCgroup::enter(kProgram);
    const std::string directory = cgroup ? cgroup->directory() : "";
    (void)!::write(pipe[1], directory.data(), directory.size());
    ::_exit(0);  // no clean exit: the cgroup stays
  }
  ::close(pipe[1]);
  char buffer[4096];
  const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_GT(got, 0) << "the first child could not enter";
  directoryOfKilled.assign(buffer, static_cast<size_t>(got));
  ASSERT_TRUE(std::filesystem::is_directory(directoryOfKilled));
  parent = std::filesystem::path(directoryOfKilled).parent_path();

  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {directoryOfKilled.substr(parent.size() + 1), false},          // its process is gone
      {fmt::format("{}.{}", kProgram, ::getppid()), true},           // its process lives
      {fmt::format("tolvar-test-other.{}", killed), true},           // not this program's
      {fmt::format("{}.{}x", kProgram, killed), true},               // not a pid
  };
  for (const auto& c : cases) {
    if (c.kept) {
      ASSERT_EQ(::mkdir((parent + "/" + c.name).c_str(), 0755), 0) << c.name << ": " << std::strerror(errno);
    }
  }
  EXPECT_EQ(inChild([] {
              auto cgroup = OwnTrafficCgroup::enter(kProgram);
              return cgroup ? std::string() : "enter: " + cgroup.error().text();
            }),
            "");
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(parent + "/" + c.name), c.kept) << c.name;
    (void)::rmdir((parent + "/" + c.name).c_str());
  }
}

// Runs a shell command for the namespaces; false when it failed.

// Two namespaces joined by a veth pair: the client's, where a policy rule
// sends every unmarked packet to an unreachable default, and the DNS
// server's. Only a marked query reaches the server.
class ResolverNamespaces {
 public:
  ResolverNamespaces()
      : client_(fmt::format("tolvar-otc-{}", ::getpid())),
        server_(fmt::format("tolvar-ots-{}", ::getpid())),
        resolvConf_(fmt::format("/tmp/tolvar-ot-resolv-{}.conf", ::getpid())) {
    const std::string veth = fmt::format("tot{}", ::getpid() % 1000000);
    ready_ = run(fmt::format("ip netns add {0} && ip netns add {1} && "
                             "ip link add {2}a netns {0} type veth peer name {2}b netns {1} && "
                             "ip -n {0} addr add 10.77.0.1/24 dev {2}a && ip -n {0} link set {2}a up && "
                             "ip -n {0} link set lo up && "
                             "ip -n {1} addr add 10.77.0.2/24 dev {2}b && ip -n {1} link set {2}b up && "
                             "ip -n {0} route add unreachable default table 77 && "
                             "ip -n {0} rule add not fwmark {3:#x} lookup 77 pref 77",
                             client_, server_, veth, kOwnTrafficMark));
    std::ofstream(resolvConf_) << "nameserver 10.77.0.2\noptions timeout:1 attempts:1\n";
  }
  ~ResolverNamespaces() {
    (void)run(fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", client_, server_));
    std::filesystem::remove(resolvConf_);
  }
  bool ready() const { return ready_; }

  // A UDP socket on port 53 of the server's address, made in its namespace.
  int serverSocket() const {
    const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + server_).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      inet_pton(AF_INET, "10.77.0.2", &address.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
      }
      (void)::setns(own, CLONE_NEWNET);
    }
    if (own >= 0) ::close(own);
    if (there >= 0) ::close(there);
    return fd;
  }

  // What `ip netns exec` does for the calling (single-threaded) process:
  // the client's namespace, with its own resolv.conf seen as the system's.
  std::string enterClient() const {
    if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return "mount / as a slave failed";
    if (::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return fmt::format("bind resolv.conf: {}", std::strerror(errno));
    }
    const int there = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    if (there < 0 || ::setns(there, CLONE_NEWNET) != 0) return fmt::format("setns: {}", std::strerror(errno));
    ::close(there);
    return {};
  }

 private:
  std::string client_;
  std::string server_;
  std::string resolvConf_;
  bool ready_ = false;
};

// glibc's resolver makes its socket with its own internal call, past any
// socket() a program defines: the kernel marks it all the same.
TEST(OwnTrafficTest, TheResolversQueriesLeaveMarked) {
  ResolverNamespaces namespaces;
  ASSERT_TRUE(namespaces.ready());
  const int socket = namespaces.serverSocket();
  ASSERT_GE(socket, 0) << std::strerror(errno);
  testing::TinyDnsServer server(socket, "kelm.tolvar.test", {10, 77, 0, 99});

  const struct {
    bool entered;
    std::string answer;
  } cases[] = {
      {false, "no answer"},  // the rule's unreachable default: the setup is sound
      {true, "10.77.0.99"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inChild([&] {
                if (auto failed = namespaces.enterClient(); !failed.empty()) return failed;
                std::optional<OwnTrafficCgroup> cgroup;
                if (c.entered) {
                  auto entered = OwnTrafficCgroup::enter(kProgram);
                  if (!entered) return "enter: " + entered.error().text();
                  cgroup.emplace(std::move(*entered));
                }
                addrinfo hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_DGRAM;
                addrinfo* found = nullptr;
                if (::getaddrinfo("kelm.tolvar.test", nullptr, &hints, &found) != 0) return std::string("no answer");
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
                ::freeaddrinfo(found);
                return std::string(text);
              }),
              c.answer)
        << (c.entered ? "inside its cgroup" : "outside");
  }
}

}  // namespace
}  // namespace tolvar::tun
