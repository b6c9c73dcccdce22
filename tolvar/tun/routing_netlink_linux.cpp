/*
 * Builds rtnetlink messages by hand and exchanges each with the kernel over a socket opened for
 * that one request. The public functions choose the message type, flags and fixed header and add
 * attributes to a Request; transact() sends it and turns the kernel's acknowledgement into an
 * errno number. expectSuccess() makes any nonzero number an error, while removal() reads two of
 * them as nothing left to remove. No state outlives a call.
 */
#include "tolvar/tun/routing_netlink.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

namespace tolvar::tun::netlink {
namespace {

// One request: a netlink header, the fixed part of the message, then
// attributes, each aligned as the kernel expects. The few requests made here
// fit a small fixed buffer.
class Request {
 public:
  // Leaves room for the netlink header, copies the fixed part in behind it, then writes the header
  // with its length still zero, as attributes are yet to come; finish() fills that in. NLM_F_ACK
  // goes on every request because transact() waits for an answer, and a change that succeeds is
  // answered only when asked.
  template <typename Fixed>
  Request(uint16_t type, uint16_t flags, const Fixed& fixed) {
    static_assert(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed)) <= kCapacity / 2);
    size_ = NLMSG_HDRLEN;
    append(&fixed, sizeof fixed);
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    header.nlmsg_seq = 1;
    std::memcpy(bytes_.data(), &header, sizeof header);
  }

  void attribute(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }

  void attribute(uint16_t type, const void* value, size_t size) {
    rtattr attr{};
    attr.rta_type = type;
    // The length covers the attribute's header and value but no padding, while append() advances
    // by the padded size. A uint32_t gives RTA_LENGTH(4) = 8: 4 bytes of header, 4 of value.
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    append(&attr, sizeof attr);
    append(value, size);
  }

  // Call it after the last attribute, since the length it stores is the size so far. The span
  // points into this object, which must outlive its use.
  std::span<const uint8_t> finish() {
    const auto length = static_cast<uint32_t>(size_);
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
    return {bytes_.data(), size_};
  }

 private:
  static constexpr size_t kCapacity = 256;

  // Padding between the parts is zero because the buffer starts zeroed. The fullest rule addRule()
  // can build takes 16 + 12 bytes of headers, 12 for the uid range and 8 for each of five other
  // attributes: 80 of the 256.
  void append(const void* data, size_t size) {
    // A programming error, not input: the attributes are this file's own.
    if (size_ + NLMSG_ALIGN(size) > kCapacity) std::abort();
    std::memcpy(bytes_.data() + size_, data, size);
    size_ += NLMSG_ALIGN(size);
  }

  std::array<uint8_t, kCapacity> bytes_{};
  size_t size_ = 0;
};

Error systemError(std::string_view what, int error) { return errorf("{}: {}", what, std::strerror(error)); }

// Sends the request and reads the kernel's answer: 0 or the errno it gives.
Result<int> transact(std::string_view what, Request& request) {
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket < 0) return systemError(what, errno);
  // The exchange has several exits but one place that closes the socket. Each error text is built
  // from errno before close() can change it.
  auto result = [&]() -> Result<int> {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto bytes = request.finish();
    if (sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return systemError(what, errno);
    }
    std::array<uint8_t, 8192> answer{};
    while (true) {
      const ssize_t received = recv(socket, answer.data(), answer.size(), 0);
      if (received < 0) {
        if (errno == EINTR) continue;
        return systemError(what, errno);
      }
      size_t left = static_cast<size_t>(received);
      for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type != NLMSG_ERROR) continue;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error(std::string(what) + ": short answer");
        // The kernel sends the errno negated, and 0 as a plain acknowledgement: an error field of
        // -ENOENT is returned as ENOENT.
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      }
    }
  }();
  ::close(socket);
  return result;
}

Status expectSuccess(std::string_view what, Request& request) {
  auto error = transact(what, request);
  if (!error) return std::move(error).error();
  if (*error != 0) return systemError(what, *error);
  return success();
}

// True when removed, false when the kernel had nothing of the kind.
Result<bool> removal(std::string_view what, Request& request) {
  auto error = transact(what, request);
  if (!error) return std::move(error).error();
  // A missing rule is answered with ENOENT, a missing route with ESRCH. Neither is a failure here,
  // so a caller can repeat a removal until it gets false.
  if (*error == ENOENT || *error == ESRCH) return false;
  if (*error != 0) return systemError(what, *error);
  return true;
}

fib_rule_hdr ruleHeader(int family) {
  fib_rule_hdr header{};
  header.family = static_cast<uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  return header;
}

rtmsg defaultRouteHeader(int family, unsigned char scope) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(family);
  header.rtm_dst_len = 0;
  header.rtm_table = RT_TABLE_UNSPEC;  // the table goes in RTA_TABLE: ours is above 255
  header.rtm_protocol = RTPROT_BOOT;
  header.rtm_scope = scope;
  header.rtm_type = RTN_UNICAST;
  return header;
}

}  // namespace

Status addRule(const Rule& rule) {
  auto header = ruleHeader(rule.family);
  // Turns the mark match below around. With the full mask all 32 bits are compared, so for mark
  // 0x10 only packets marked exactly 0x10 are passed over; 0x11 still matches the rule.
  if (rule.notFwmark) header.flags |= FIB_RULE_INVERT;
  if (rule.unreachable) header.action = FR_ACT_UNREACHABLE;
  // NLM_F_EXCL makes adding a rule that already exists fail with EEXIST, which reaches the caller
  // as an error.
  Request request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, header);
  request.attribute(FRA_PRIORITY, rule.priority);
  if (!rule.unreachable) request.attribute(FRA_TABLE, rule.table);
  if (rule.uid) {
    // Both ends of the range are inclusive, so equal ends select a single uid.
    const fib_rule_uid_range range{.start = *rule.uid, .end = *rule.uid};
    request.attribute(FRA_UID_RANGE, &range, sizeof range);
  }
  if (rule.suppressPrefixLength) request.attribute(FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
  if (rule.notFwmark) {
    request.attribute(FRA_FWMARK, *rule.notFwmark);
    request.attribute(FRA_FWMASK, 0xffffffff);
  }
  return expectSuccess("adding a routing rule", request);
}

Result<bool> deleteRule(int family, uint32_t priority) {
  auto header = ruleHeader(family);
  header.action = FR_ACT_UNSPEC;  // any action
  Request request(RTM_DELRULE, 0, header);
  // The priority is the only selector sent, so a rule there matches whatever its table, mark or
  // uid, and whoever added it.
  request.attribute(FRA_PRIORITY, priority);
  return removal("removing a routing rule", request);
}

Status replaceDefaultRoute(int family, uint32_t table, unsigned interfaceIndex) {
  // With both flags a repeated call, say with a new interface index, swaps the route in place
  // instead of failing with EEXIST.
  Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, defaultRouteHeader(family, RT_SCOPE_UNIVERSE));
  request.attribute(RTA_TABLE, table);
  request.attribute(RTA_OIF, interfaceIndex);
  return expectSuccess("adding the default route", request);
}

Status replaceUnreachableDefaultRoute(int family, uint32_t table) {
  auto header = defaultRouteHeader(family, RT_SCOPE_UNIVERSE);
  header.rtm_type = RTN_UNREACHABLE;
  Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, header);
  request.attribute(RTA_TABLE, table);
  return expectSuccess("adding the unreachable default route", request);
}

Result<bool> deleteDefaultRoute(int family, uint32_t table) {
  // Of any type: through a device or unreachable.
  auto header = defaultRouteHeader(family, RT_SCOPE_NOWHERE);
  // Leaving type and scope open, and naming no interface, lets one request match what either
  // replace function above installed.
  header.rtm_type = RTN_UNSPEC;
  Request request(RTM_DELROUTE, 0, header);
  request.attribute(RTA_TABLE, table);
  return removal("removing the default route", request);
}

}  // namespace tolvar::tun::netlink
