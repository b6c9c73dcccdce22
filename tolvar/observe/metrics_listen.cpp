/*
 * Turns an ADDRESS:PORT option into a checked IPv4 address and port, or an error text for the
 * operator. The port is checked first, then the address, and the wildcard address passes only with
 * the caller's permission.
 */
#include "tolvar/observe/metrics_listen.h"

#include <charconv>

#include <fmt/format.h>

#include "tolvar/net/netip.h"

namespace tolvar::observe {

Result<MetricsListen> parseMetricsListen(std::string_view text, bool wildcardAllowed) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Error("expected ADDRESS:PORT, got \"" + std::string(text) + "\"");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);

  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so "80x" is caught by end falling short; empty or
  // overflowing text sets error.
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return Error("the port must be a number from 1 to 65535, got \"" + std::string(portText) + "\"");
  }
  MetricsListen listen{.host = std::string(host), .port = static_cast<uint16_t>(port)};
  if (host == "localhost") {
    listen.host = "127.0.0.1";
    return listen;
  }

  auto address = netip::Address::parse(host);
  if (!address) return Error("the address must be an IP address or localhost, got \"" + std::string(host) + "\"");
  if (!address->isV4()) return Error("metrics are served on IPv4 addresses only, got \"" + std::string(host) + "\"");
  listen.host = address->toString();
  // Tests the address as written back by toString(), not the operator's own text.
  if (listen.host == "0.0.0.0" && !wildcardAllowed) {
    return Error(fmt::format(
        "\"{}\" serves metrics on every interface: give --metrics-listen-any as well to mean it, or name one address",
        host));
  }
  return listen;
}

}  // namespace tolvar::observe
