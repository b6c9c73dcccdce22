#pragma once

// HTTP routes of the API server: every path an anchor uses, for both roles
// and both domain kinds, plus the token endpoint "/auth/token".

namespace httplib {
class Server;
}

namespace tolvar::devstack {

class OrdellService;

void registerOrdellRoutes(httplib::Server& server, OrdellService& service);

}  // namespace tolvar::devstack
