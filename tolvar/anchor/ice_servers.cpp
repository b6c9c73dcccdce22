/*
 * Builds the ICE server list from the build's values, and turns a list with host names into one
 * with address literals. Both keep the order of the servers.
 */
#include "tolvar/anchor/ice_servers.h"

#include <fmt/format.h>

#include "tolvar/log/logger.h"
#include "tolvar/rtc/ice_server.h"

// The build writes the four values in as text; an empty URL means no server.
#ifndef TOLVAR_TURN_URL
#define TOLVAR_TURN_URL ""
#endif
#ifndef TOLVAR_TURN_USERNAME
#define TOLVAR_TURN_USERNAME ""
#endif
#ifndef TOLVAR_TURN_PASSWORD
#define TOLVAR_TURN_PASSWORD ""
#endif
#ifndef TOLVAR_STUN_URL
#define TOLVAR_STUN_URL ""
#endif

namespace tolvar::anchor {

rtc::Configuration builtInRtcConfiguration() {
  rtc::Configuration configuration;
  // The URL alone decides; a username or password without one is ignored.
  if (std::string_view(TOLVAR_TURN_URL).size() > 0) {
    configuration.iceServers.push_back({TOLVAR_TURN_URL, TOLVAR_TURN_USERNAME, TOLVAR_TURN_PASSWORD});
  }
  if (std::string_view(TOLVAR_STUN_URL).size() > 0) configuration.iceServers.push_back({TOLVAR_STUN_URL, "", ""});
  return configuration;
}

rtc::Configuration resolveIceServers(const rtc::Configuration& configuration, std::string_view anchorName) {
  // Copies everything first so the other settings carry over, then refills just the server list.
  rtc::Configuration resolved = configuration;
  resolved.iceServers.clear();
  for (const auto& server : configuration.iceServers) {
    auto url = rtc::parseIceServerUrl(server.url);
    if (!url) {
      log::warn("Anchor {} skipped ICE server {}: {}", anchorName, server.url, url.error());
      continue;
    }
    auto address = rtc::resolveHost(url->host, configuration.resolveTimeout);
    if (!address) {
      log::warn("Anchor {} skipped ICE server {}: {}", anchorName, server.url, address.error());
      continue;
    }
    // Only an IPv6 address contains a colon, and it needs brackets to keep its own colons apart
    // from the port's. Address a::b with port 3478 becomes "turn:[a::b]:3478?transport=udp" for
    // TURN and "stun:[a::b]:3478" for STUN.
    const bool v6 = address->find(':') != std::string::npos;
    std::string literal = fmt::format("{}:{}{}{}:{}", url->turn ? "turn" : "stun", v6 ? "[" : "", *address,
                                      v6 ? "]" : "", url->port);
    if (url->turn) literal += "?transport=udp";
    resolved.iceServers.push_back({std::move(literal), server.username, server.password});
  }
  return resolved;
}

}  // namespace tolvar::anchor
