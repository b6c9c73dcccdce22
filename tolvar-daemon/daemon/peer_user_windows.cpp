/*
 * Names the user behind a loopback connection on Windows, where the system tells a socket's
 * process rather than its user. The connection's addresses pick a row of the TCP table, the row
 * gives a process id, and that process's token gives the user and groups. The daemon's own user
 * comes from its own token by the same last step, so both are built alike. Account names from the
 * settings are turned into SID texts for comparison with these.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tolvar-daemon/daemon/peer_user.h"
#include "tolvar-daemon/daemon/windows_sid.h"
#include "tolvar-daemon/daemon/windows_token_user.h"

namespace tolvar::daemon {
namespace {

// unique_ptr skips the deleter for null, which is what OpenProcess returns on failure, so a failed
// open closes nothing.
struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The default argument is evaluated at each call, so it must directly follow the failed function.
// Winsock errors and returned codes are passed in explicitly.
Error windowsError(std::string_view what, DWORD code = GetLastError()) {
  return errorf("{}: error {}", what, code);
}

// A SID that cannot be resolved, or a name too long for the buffers, gives an empty text rather
// than an error.
std::string accountName(PSID sid) {
  char name[256];
  char domain[256];
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return {};
  return domainSize > 0 ? fmt::format("{}\\{}", domain, name) : std::string(name);
}

Result<std::vector<unsigned char>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  // This first call is expected to fail; it only reports the size needed. The returned bytes hold
  // a structure whose SID pointers lead into the same buffer, so the buffer must live as long as
  // they are used.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    return windowsError("GetTokenInformation");
  }
  return buffer;
}

Result<LocalUser> userOfToken(HANDLE token) {
  auto user = tokenInformation(token, TokenUser);
  if (!user) return std::move(user).error();
  auto groups = tokenInformation(token, TokenGroups);
  if (!groups) return std::move(groups).error();
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
  std::vector<TokenGroup> tokenGroups;
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    tokenGroups.push_back({sidText(list->Groups[i].Sid), list->Groups[i].Attributes});
  }
  const std::string sid = sidText(userSid);
  // An empty id could not be matched to any rule, so it ends here with an error.
  if (sid.empty()) return Error("the peer's user has no SID");
  return windowsTokenUser(sid, accountName(userSid), tokenGroups);
}

// The process that owns the local end `peer` of a connection to `local`.
Result<DWORD> owningProcess(const sockaddr_in& peer, const sockaddr_in& local) {
  std::vector<unsigned char> buffer(16 * 1024);
  // The table can grow between two calls. If 20000 bytes are needed, the first call fails with
  // 16384, the buffer is resized and the second call succeeds unless more connections appeared;
  // four tries bound this.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD rc =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      continue;
    }
    if (rc != NO_ERROR) return windowsError("GetExtendedTcpTable", rc);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The row is seen from the peer's end, so its local address is our remote one. Ports fill
      // only the low 16 bits, in network order as in sockaddr_in; the cast drops the upper bits,
      // which may hold garbage.
      if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
          row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
        return row.dwOwningPid;
      }
    }
    return Error("the peer's socket is gone", Errc::closed);
  }
  return Error("GetExtendedTcpTable: the table keeps growing");
}

}  // namespace

Result<LocalUser> peerUser(const net::TcpSocket& connection) {
  sockaddr_in local{}, remote{};
  int length = sizeof local;
  if (getsockname(connection.native(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return windowsError("getsockname", static_cast<DWORD>(WSAGetLastError()));
  }
  length = sizeof remote;
  if (getpeername(connection.native(), reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
    return windowsError("getpeername", static_cast<DWORD>(WSAGetLastError()));
  }
  // The arguments are swapped on purpose: the row wanted is the peer's. With ours first, the
  // lookup would find this daemon's own process.
  auto pid = owningProcess(remote, local);
  if (!pid) return std::move(pid).error();
  // The limited query right is enough to open the token and is granted for more processes than the
  // full one.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return windowsError("OpenProcess");
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) return windowsError("OpenProcessToken");
  UniqueHandle token(rawToken);
  return userOfToken(token.get());
}

Result<LocalUser> currentUser() {
  HANDLE rawToken = nullptr;
  // GetCurrentProcess returns a pseudo handle that needs no closing; only the token does.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return windowsError("OpenProcessToken");
  UniqueHandle token(rawToken);
  return userOfToken(token.get());
}

namespace {

Result<std::string> accountSid(const std::string& name, std::string_view kind) {
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  // Asks only for the sizes. They stay 0 when the name is unknown, and the test below then reports
  // that without a second lookup.
  LookupAccountNameA(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  std::vector<unsigned char> sid(sidSize == 0 ? 1 : sidSize);
  std::vector<char> domain(domainSize == 0 ? 1 : domainSize);
  if (sidSize == 0 || !LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize,
                                          &use)) {
    return errorf(Errc::invalid, "no {} named \"{}\"", kind, name);
  }
  return sidText(sid.data());
}

}  // namespace

Result<std::string> userIdByName(const std::string& name) { return accountSid(name, "user"); }
Result<std::string> groupIdByName(const std::string& name) { return accountSid(name, "group"); }

std::string administratorsName() { return "administrators"; }

}  // namespace tolvar::daemon
