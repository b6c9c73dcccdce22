#pragma once

// The broker's access rules for the devserver's anchors. A client
// certificate names its anchor's domain id as its common name, which
// mosquitto takes as the user name (use_identity_as_username); the client id
// is the anchor's signature. A client may then subscribe to its own anchor
// topic and its own domain's topic only, and publish to any topic (requests
// go to other anchors' topics and to the domain topic).

#include <string>

namespace tolvar::devstack {

// The content of mosquitto's acl_file; the broker's configuration also needs
// "use_identity_as_username true".
std::string brokerAccessRules();

}  // namespace tolvar::devstack
