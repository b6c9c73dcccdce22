// The adapter's configuration on Windows, exactly as netsh and route take
// it: address and mask, the DNS server 1.1.1.1, and a default route through
// the adapter with metric 5 (removed again by cleanUp). Before that default
// route exists, the anchor's own servers are pinned to the routes they took
// until then.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "tolvar-daemon/daemon/tunnel_network.h"
#include "tolvar/log/logger.h"
#include "tolvar/tun/commands.h"

namespace tolvar::daemon {

// The bytes of wintun.dll this build carries (empty without
// -DTOLVAR_WINTUN_DLL), from the generated wintun_dll.cpp.
std::span<const unsigned char> embeddedWintun();

namespace {

constexpr const char* kDnsServer = "1.1.1.1";

// Replaces each UTF-16 unit outside ASCII with '?', so "Tun é" becomes "Tun ?". interfaceIndex
// compares the result, which means adapter names should be plain ASCII.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// Finds the adapter by its friendly name among all those Windows lists, with or without an address
// family in common.
Result<unsigned> interfaceIndex(const std::string& interfaceName) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small, the call stores the needed size in `size` and the next pass
  // allocates that much. The list can grow between two calls, hence up to three tries instead of
  // two.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Also reached when the third try still found the buffer too small.
  if (result != NO_ERROR) return errorf("GetAdaptersAddresses: Windows error {}", result);
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->FriendlyName && narrow(adapter->FriendlyName) == interfaceName) return unsigned{adapter->IfIndex};
  }
  return errorf("route ip+net: no such network interface {}", interfaceName);
}

// Takes the address as the routing table and sockaddr_in hold it, in network byte order, so no
// bytes are swapped. Gives an empty text on failure.
std::string ipv4Text(DWORD networkOrder) {
  in_addr address{};
  address.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

// The IPv4 addresses of a name (an address text gives itself).
std::vector<DWORD> ipv4Addresses(const std::string& host) {
  // AF_INET makes the cast to sockaddr_in below valid, and naming one socket type avoids an entry
  // per type for the same address.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<DWORD> addresses;
  // A name that does not resolve gives an empty list, so the caller pins nothing for it and goes
  // on with the next host.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    const DWORD address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

// Each address of the anchor's own servers keeps the route it has now: a
// host route through the gateway it is reached by, which wins over the
// tunnel's default route. Addresses on a local network need none.
void pinOwnHosts(const std::vector<std::string>& ownHosts, unsigned tunnelIndex, std::vector<std::string>& pinned) {
  for (const auto& host : ownHosts) {
    for (const DWORD address : ipv4Addresses(host)) {
      MIB_IPFORWARDROW route{};
      if (GetBestRoute(address, 0, &route) != NO_ERROR) continue;
      // A next hop of 0 or the address itself means it is reached directly, with no gateway to pin
      // to. A route that already leads into the tunnel is skipped too, since pinning it would hold
      // the host inside.
      if (route.dwForwardNextHop == 0 || route.dwForwardNextHop == address ||
          route.dwForwardIfIndex == tunnelIndex) {
        continue;
      }
      const std::string ip = ipv4Text(address);
      const std::string gateway = ipv4Text(route.dwForwardNextHop);
      if (ip.empty() || gateway.empty()) continue;
      if (auto s = tun::runProgram(tun::routeAddHost(ip, gateway, route.dwForwardIfIndex)); !s) {
        log::error("failed to keep {} outside Tolvar TUN: {}", host, s.error());
        continue;
      }
      // Recorded only once the route was added, so cleanUp deletes no route that this function
      // failed to make.
      pinned.push_back(ip);
      log::info("Kept {} ({}) outside Tolvar TUN through {}", host, ip, gateway);
    }
  }
}

}  // namespace

Status prepareDriver() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path that does not fit is cut off and reported with the full buffer length, so a length of
  // MAX_PATH counts as failure too.
  if (length == 0 || length >= MAX_PATH) return errorf("failed to find the daemon's path: Windows error {}", GetLastError());
  std::wstring dll(path, length);
  // Keeps everything up to and including the last separator: C:\T\d.exe gives C:\T\wintun.dll.
  dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"wintun.dll";
  if (GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return success();
  const DWORD code = GetLastError();
  // Only a clear "not there" leads to writing the file. Another error, such as denied access, may
  // hide one that exists.
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    return errorf("failed to look for wintun.dll: Windows error {}", code);
  }
  const auto bytes = embeddedWintun();
  if (bytes.empty()) {
    return Error("wintun.dll is not beside the daemon and this build carries none (build with -DTOLVAR_WINTUN_DLL=<file>)");
  }
  // CREATE_NEW fails rather than overwrite a file that appeared since the check above, and share
  // mode 0 keeps other processes from opening it half written.
  HANDLE file = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return errorf("failed to write wintun.dll: Windows error {}", GetLastError());
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // Must come before DeleteFileW: the handle shares nothing, so deleting while it is open would
  // fail.
  CloseHandle(file);
  // A partial file has to go, or the next call would find it and report success.
  if (!ok || written != bytes.size()) {
    DeleteFileW(dll.c_str());
    return Error("failed to write wintun.dll");
  }
  return success();
}

// Each failing step returns at once and leaves the earlier ones in place. `pinned` may hold
// entries even when an error is returned, so the caller needs to hand it to cleanUp in that case
// as well.
Status configTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask,
                 int /*prefixLength*/, const std::vector<std::string>& ownHosts,
                 const tun::OwnTrafficExemption& /*ownTraffic*/, std::vector<std::string>& pinned) {
  if (auto s = tun::runProgram(tun::netshSetAddress(interfaceName, ip, netmask)); !s) {
    log::error("failed to configure Tolvar TUN {} IP address: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} to {}", interfaceName, ip);
  if (auto s = tun::runProgram(tun::netshSetDns(interfaceName, kDnsServer)); !s) {
    log::error("failed to configure Tolvar TUN {} DNS: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} DNS to {}", interfaceName, kDnsServer);
  auto index = interfaceIndex(interfaceName);
  if (!index) {
    log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
    return std::move(index).error();
  }
  log::info("Got Tolvar TUN {} interface index: {}", interfaceName, *index);
  // Once the default route below exists, the best route to a host could be the tunnel itself, and
  // pinOwnHosts would skip that host.
  pinOwnHosts(ownHosts, *index, pinned);
  if (auto s = tun::runProgram(tun::routeAddDefault(ip, *index)); !s) {
    log::error("failed to set Tolvar TUN {} as alternate gateway: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} as alternate gateway", interfaceName);
  return success();
}

// DNS server and pinned host routes are left as configTUN set them; neither depends on the
// adapter's address.
Status readdressTUN(const std::string& interfaceName, const std::string& ip, const std::string& netmask) {
  if (auto s = tun::runProgram(tun::netshSetAddress(interfaceName, ip, netmask)); !s) {
    log::error("failed to configure Tolvar TUN {} IP address: {}", interfaceName, s.error());
    return s;
  }
  log::info("Set Tolvar TUN {} to {}", interfaceName, ip);
  auto index = interfaceIndex(interfaceName);
  if (!index) {
    log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
    return std::move(index).error();
  }
  // The default route names the adapter's address as its gateway: the old
  // one goes, the new one comes.
  (void)tun::runProgram(tun::routeDeleteDefault(*index));
  // The delete's result is ignored because the address change may already have taken the old route
  // away; a failure to add the new one is reported.
  if (auto s = tun::runProgram(tun::routeAddDefault(ip, *index)); !s) {
    log::error("failed to set Tolvar TUN {} as alternate gateway: {}", interfaceName, s.error());
    return s;
  }
  return success();
}

// Carries on past failed deletions so that one stuck route does not keep the others. The pinned
// routes come first because they are deleted by address and need no adapter.
void cleanUp(const std::string& interfaceName, const std::vector<std::string>& pinned) {
  for (const auto& ip : pinned) {
    if (auto s = tun::runProgram(tun::routeDeleteHost(ip)); !s) log::error("failed to remove the route to {}: {}", ip, s.error());
  }
  auto index = interfaceIndex(interfaceName);
  // Without an index the default route cannot be named, so nothing more can be removed here.
  if (!index) {
    log::error("failed to get Tolvar TUN {} interface index: {}", interfaceName, index.error());
    return;
  }
  if (auto s = tun::runProgram(tun::routeDeleteDefault(*index)); !s) {
    log::error("failed to remove Tolvar TUN {} route: {}", interfaceName, s.error());
  }
}

}  // namespace tolvar::daemon
