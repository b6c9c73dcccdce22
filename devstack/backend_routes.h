#pragma once

// HTTP routes of the accounts backend under /auth/v1 and /rest/v1, behind
// the gateway check that every such request names this server in its Host
// header (see host_check.h) and carries the anonymous API key in its
// "apikey" header, as the hosted service's gateway demands.

#include <string>

namespace httplib {
class Server;
}

namespace tolvar::devstack {

class AuthService;
class JwtCodec;
class RestViews;

void registerBackendRoutes(httplib::Server& server, const JwtCodec& jwt, AuthService& auth, RestViews& rest,
                           const std::string& listenHost, const std::string& serverName);

}  // namespace tolvar::devstack
