#pragma once

// Which API servers the daemon starts against. IpcStart names the API server
// that hands the anchor its configuration (the broker, the ICE servers) and
// its address lease: a server of someone else would carry this machine's
// whole traffic. Only the servers of the setting api_urls are trusted (by
// default the build's own), compared by scheme, host and port; in a
// development build or with the development setting also any loopback
// address and the demo's development stack.

#include <cstdint>
#include <string>
#include <vector>

#include "tolvar-daemon/daemon/skiv.h"
#include "tolvar/base/result.h"

namespace tolvar::daemon {

struct ApiOrigin {
  std::string scheme;  // "http", "https"
  std::string host;    // lower case; an IPv6 address without brackets
  uint16_t port = 0;   // the scheme's default when the URL has none
  bool operator==(const ApiOrigin&) const = default;
};

// Parsed as the REST client parses it (libcurl's URL parser), so that the
// host checked is the host reached. Only plain http(s) base URLs: no user
// information, query or fragment.
Result<ApiOrigin> apiOrigin(std::string_view url);

class ApiServerTrust {
 public:
  // `urls`: the trusted servers; a text that does not parse is an error.
  static Result<ApiServerTrust> make(const std::vector<std::string>& urls, bool development,
                                     std::string settingsPath);

  // Refuses, with a text naming the setting, any server not trusted.
  Status check(std::string_view url) const;

 private:
  std::vector<ApiOrigin> trusted_;
  bool development_ = false;
  std::string settingsPath_;
};

// The build's API server (CMake's TOLVAR_API_URL; empty when the build names none).
std::vector<std::string> buildApiUrls();
// True in a development build (CMake's TOLVAR_DEVELOPMENT_BUILD).
bool developmentBuild();

// Tunnels of `inner` that refuse an untrusted API server before they exist,
// so nothing is sent to it.
SkivFactory trustedApiServersOnly(SkivFactory inner, ApiServerTrust trust);

}  // namespace tolvar::daemon
