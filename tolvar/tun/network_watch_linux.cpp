/*
 * Listens to routing netlink on one thread and reports path changes once they have settled.
 * NetworkWatch::start opens and binds the socket, makes an eventfd and hands both to NetlinkWatch,
 * which closes them in the end. Its run loop passes each message to isPathChange and remembers a
 * hit in a local flag, with poll's timeout measuring the quiet time. The destructor wakes the
 * thread through the eventfd and joins it before closing either descriptor, so the loop never
 * polls a closed one.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "tolvar/tun/network_watch.h"

namespace tolvar::tun {
namespace {

bool isTunnelDevice(unsigned index) {
  char name[IF_NAMESIZE] = {};
  // A device already gone (its address went with it) counts as a change:
  // it may have been the uplink.
  if (if_indextoname(index, name) == nullptr) return false;
  return std::string_view(name).find("tolvar") != std::string_view::npos;
}

// Whether one netlink message is a change of the machine's own path.
bool isPathChange(const nlmsghdr* header) {
  switch (header->nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      return !isTunnelDevice(address->ifa_index);
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      // Only a default route has a prefix length of 0; one to a /24 network is ignored.
      if (route->rtm_dst_len != 0) return false;
      // The header's table field has only 8 bits, so an RTA_TABLE attribute, which carries the
      // full 32-bit id, overrides it.
      uint32_t table = route->rtm_table;
      unsigned outgoing = 0;
      int left = static_cast<int>(RTM_PAYLOAD(header));
      for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (RTA_PAYLOAD(attribute) < sizeof(uint32_t)) continue;
        uint32_t value = 0;
        std::memcpy(&value, RTA_DATA(attribute), sizeof value);
        if (attribute->rta_type == RTA_TABLE) table = value;
        if (attribute->rta_type == RTA_OIF) outgoing = value;
      }
      // The tunnel's own table and routes are the tunnel's doing.
      if (table != RT_TABLE_MAIN) return false;
      // A route without RTA_OIF leaves `outgoing` at 0 and counts, as no tunnel device is named.
      return outgoing == 0 || !isTunnelDevice(outgoing);
    }
    default:
      return false;
  }
}

class NetlinkWatch final : public NetworkWatch {
 public:
  NetlinkWatch(int socket, int wake, std::function<void()> changed, std::chrono::milliseconds settle)
      : socket_(socket), wake_(wake), changed_(std::move(changed)), settle_(settle) {
    // Started in the body, when the fields that run() reads are already set.
    thread_ = std::thread([this] { run(); });
  }
  // Waits for a running callback to return, so it must not be called from within `changed`: a
  // thread cannot join itself.
  ~NetlinkWatch() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(wake_);
  }

 private:
  void run() {
    bool pending = false;
    std::array<uint8_t, 16384> buffer{};
    for (;;) {
      pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Each wake-up starts the wait anew: with a settle time of 500 ms, changes at 0 and 300 ms
      // are reported together at about 800 ms. With nothing pending it waits without limit.
      const int timeout = pending ? static_cast<int>(settle_.count()) : -1;
      const int ready = ::poll(waits, 2, timeout);
      // After EINTR both `revents` are still 0, so the loop comes round again with `pending` kept.
      if (ready < 0 && errno != EINTR) return;
      // Tested before the callback, so a change still pending at shutdown is dropped.
      if (waits[1].revents != 0) return;
      if (ready == 0 && pending) {
        pending = false;
        changed_();
        continue;
      }
      if ((waits[0].revents & POLLIN) == 0) continue;
      // Must not block here, where the eventfd could not wake the thread.
      const ssize_t received = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received < 0) {
        // Lost notifications (ENOBUFS) mean changes happened.
        if (errno == ENOBUFS) pending = true;
        continue;
      }
      size_t left = static_cast<size_t>(received);
      // One receive can carry several messages; a single path change among them is enough.
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (isPathChange(header)) pending = true;
      }
    }
  }

  const int socket_;
  const int wake_;
  const std::function<void()> changed_;
  const std::chrono::milliseconds settle_;
  std::thread thread_;
};

Error systemError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(std::function<void()> changed,
                                                          std::chrono::milliseconds settle) {
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket < 0) return systemError("failed to open a netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    // Built before the close, which may overwrite errno.
    auto error = systemError("failed to watch the network");
    ::close(socket);
    return error;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto error = systemError("eventfd");
    ::close(socket);
    return error;
  }
  return std::unique_ptr<NetworkWatch>(std::make_unique<NetlinkWatch>(socket, wake, std::move(changed), settle));
}

}  // namespace tolvar::tun
