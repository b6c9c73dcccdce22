#pragma once

// Which names the development server answers to. A page in a browser can
// reach a loopback server under a DNS name of its own that it points at
// 127.0.0.1 (DNS rebinding); the Host header of such a request carries that
// name, so requests to the backend are served only under names that cannot
// be rebound: IP literals, "localhost", the listen address itself, and a
// name given to it on purpose (one only the demo's own DNS server knows).

#include <string_view>

namespace tolvar::devstack {

// 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackHost(std::string_view host);

// `hostHeader` ("name", "name:port", "[v6]:port") names this server.
bool isServedHostHeader(std::string_view hostHeader, std::string_view listenHost, std::string_view serverName = {});

}  // namespace tolvar::devstack
