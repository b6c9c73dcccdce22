#pragma once

// The ICE servers every tether uses: a TURN server with its long-term
// credential and a STUN server, set when the library is built (CMake cache
// values TOLVAR_TURN_URL, TOLVAR_TURN_USERNAME, TOLVAR_TURN_PASSWORD and
// TOLVAR_STUN_URL). Their default is empty, so that no server outside this
// machine is contacted unless someone configures one: tethers then use host
// candidates only.

#include <string_view>

#include "tolvar/rtc/configuration.h"

namespace tolvar::anchor {

// The peer-connection configuration built into this library: its ICE servers
// and the stack's defaults, the "tolvar" interface filter among them.
rtc::Configuration builtInRtcConfiguration();

// A copy of `configuration` whose server host names are replaced by their
// addresses, looked up once here, so that every tether of an anchor starts
// without a lookup of its own. A server that does not resolve is logged as
// a warning and left out; the others still serve.
rtc::Configuration resolveIceServers(const rtc::Configuration& configuration, std::string_view anchorName);

}  // namespace tolvar::anchor
