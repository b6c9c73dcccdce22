#pragma once

// The local user behind the other end of a loopback TCP connection, asked of
// the kernel: Linux's socket diagnostics (NETLINK_SOCK_DIAG) give the uid
// that owns the peer's socket; Windows' TCP table gives the owning process,
// whose token names the user. Only a peer whose socket is still open counts:
// one that has closed already is refused, since its socket no longer names
// an owner.

#include <string>

#include "tolvar-daemon/daemon/local_user.h"
#include "tolvar/base/result.h"
#include "tolvar/net/tcp.h"

namespace tolvar::daemon {

Result<LocalUser> peerUser(const net::TcpSocket& connection);

// The user this process runs as.
Result<LocalUser> currentUser();

// The id of a user or group by name ("nobody", "tolvar"), as LocalUser holds them.
Result<std::string> userIdByName(const std::string& name);
Result<std::string> groupIdByName(const std::string& name);

// How this platform names those who always may: "root" or "administrators".
std::string administratorsName();

}  // namespace tolvar::daemon
