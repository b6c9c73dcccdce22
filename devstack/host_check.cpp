/*
 * Decides by text alone, with no DNS lookup, whether a host name is loopback and whether a Host
 * header names this server. Names are compared in lower case, since host names ignore case.
 */
#include "devstack/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tolvar::devstack {
namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isIpLiteral(const std::string& host, bool* loopback) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    return true;
  }
  return false;
}

// The host part of a Host header: without the port, without IPv6 brackets.
std::string hostPart(std::string_view header) {
  // "[::1]:8780" gives "::1". Without the closing bracket the result is empty, which
  // isServedHostHeader refuses.
  if (header.starts_with('[')) {
    const size_t close = header.find(']');
    return close == std::string_view::npos ? std::string() : std::string(header.substr(1, close - 1));
  }
  const size_t colon = header.find(':');
  return std::string(header.substr(0, colon));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string name = lowercase(host);
  if (name == "localhost") return true;
  bool loopback = false;
  return isIpLiteral(name, &loopback) && loopback;
}

bool isServedHostHeader(std::string_view hostHeader, std::string_view listenHost, std::string_view serverName) {
  const std::string host = lowercase(hostPart(hostHeader));
  if (host.empty()) return false;
  bool loopback = false;
  // Any IP literal passes, loopback or not; the flag is needed only for the call.
  return host == "localhost" || isIpLiteral(host, &loopback) || host == lowercase(listenHost) ||
         (!serverName.empty() && host == lowercase(serverName));
}

}  // namespace tolvar::devstack
