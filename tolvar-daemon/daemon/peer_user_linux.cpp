/*
 * Names the user behind a loopback connection on Linux by asking the kernel who owns the socket at
 * the other end. The connection's two addresses form a netlink query, the answer gives a uid, and
 * the account database turns that into a LocalUser with name and groups. Uids and gids are turned
 * into decimal text throughout, so ids looked up by name compare equal to those found for a peer.
 * Each query opens its own netlink socket, and no state is kept between calls.
 */
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tolvar-daemon/daemon/peer_user.h"

namespace tolvar::daemon {
namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value is held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error systemError(std::string_view what, int error) {
  return errorf("{}: {}", what, std::strerror(error));
}

// The owning uid of the socket at the other end of `connection`: the kernel
// looks the peer's socket up by its four-tuple (its source is our
// destination) and reports the uid it was created under.
Result<uid_t> peerUid(int connection) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return systemError("getsockname", errno);
  }
  length = sizeof remote;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
    return systemError("getpeername", errno);
  }
  // The request below has room filled in for IPv4 addresses only, so another family is refused
  // before its bytes are read as one.
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return Error("not an IPv4 connection");

  FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return systemError("socket diagnostics", errno);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // Header and request lie together in one struct, so its size is the length of the whole message.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known for the peer's socket, and this value tells the kernel not to compare one.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return systemError("socket diagnostics request", errno);
  }
  // The kernel answers while handling the request: the reply is queued by
  // the time sendto returns.
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  // MSG_DONTWAIT turns a missing reply into an error instead of blocking the caller.
  const ssize_t received = ::recv(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  if (received < 0) return systemError("socket diagnostics reply", errno);

  int remaining = static_cast<int>(received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      // Netlink carries errno values negated: -ENOENT becomes ENOENT here and is reported as a
      // closed peer, apart from real failures.
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error == ENOENT) return Error("the peer's socket is gone", Errc::closed);
      return systemError("socket diagnostics", error);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The ports are compared again so that another socket, such as a listener whose remote port is
    // 0, is not taken for the peer.
    if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port) continue;
    // A socket whose process has closed it (a time-wait entry, an orphan)
    // has no inode, and a time-wait entry reports uid 0: never take it for
    // its owner.
    if (found->idiag_inode == 0) return Error("the peer has closed its socket", Errc::closed);
    return static_cast<uid_t>(found->idiag_uid);
  }
  return Error("no answer from socket diagnostics");
}

// sysconf may return -1 for "no fixed limit", in which case 16384 bytes are used. The looked-up
// entry's strings live in this buffer, so it must outlast their use.
std::vector<char> nssBuffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// Does not fail: a uid without an account entry keeps its number as name and has no groups. It can
// then still match by user id or as root.
LocalUser userOf(uid_t uid) {
  LocalUser user;
  user.id = std::to_string(uid);
  user.name = user.id;
  user.administrator = uid == 0;
  std::vector<char> buffer = nssBuffer();
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return user;
  user.name = found->pw_name;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // When the array is too small the call returns -1 and stores the number needed: with 100 groups,
  // 64 slots fail, count becomes 100 and the second call fits. If that fails too, the user gets no
  // groups, which can only narrow access. The primary group is part of the list.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
  }
  for (int i = 0; i < count; ++i) user.groups.push_back(std::to_string(groups[static_cast<size_t>(i)]));
  return user;
}

}  // namespace

Result<LocalUser> peerUser(const net::TcpSocket& connection) {
  auto uid = peerUid(connection.native());
  if (!uid) return std::move(uid).error();
  return userOf(*uid);
}

// Takes the effective uid, which is the one the process acts under, not the uid of whoever started
// it.
Result<LocalUser> currentUser() { return userOf(::geteuid()); }

Result<std::string> userIdByName(const std::string& name) {
  std::vector<char> buffer = nssBuffer();
  passwd entry{};
  passwd* found = nullptr;
  // An absent name is not an error to getpwnam_r: it returns 0 and leaves `found` null, so both
  // must be tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return errorf(Errc::invalid, "no user named \"{}\"", name);
  }
  return std::to_string(found->pw_uid);
}

Result<std::string> groupIdByName(const std::string& name) {
  std::vector<char> buffer = nssBuffer();
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return errorf(Errc::invalid, "no group named \"{}\"", name);
  }
  return std::to_string(found->gr_gid);
}

std::string administratorsName() { return "root"; }

}  // namespace tolvar::daemon
