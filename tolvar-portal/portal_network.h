#pragma once

// What a portal changes in its host's network (Linux), and how it puts it
// back: IPv4 forwarding on the interfaces it needs, and its own nftables
// table (portal_firewall.h).
//
// Forwarding is turned on per interface (the portal's device, the
// interfaces toward the exported networks, the exit) and never through
// net.ipv4.ip_forward: writing that resets every interface's forwarding and
// flips conf.all.accept_redirects. Each interface whose forwarding was off
// is listed in the portal's table, so that portals sharing an interface
// know it was off before any of them: the last one to stop turns it off
// again. No IPv6 setting is touched.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tolvar-portal/portal_firewall.h"
#include "tolvar/base/result.h"

namespace tolvar::portal {

class HostNetwork {
 public:
  HostNetwork() = default;
  ~HostNetwork() { restore(); }
  HostNetwork(const HostNetwork&) = delete;
  HostNetwork& operator=(const HostNetwork&) = delete;

  // Removes what a portal on the same device left when it was killed, then
  // sets up `plan` (its turnedOn is worked out here from its interfaces). A failure leaves what
  // was done for restore.
  Status apply(ForwardingPlan plan);
  // Follows the exported networks and interfaces of a later plan: the
  // table's exported set is replaced, and forwarding turned on where new
  // interfaces need it (an interface no longer needed keeps it until
  // restore).
  Status update(const ForwardingPlan& plan);
  // Removes the table and turns off the forwarding that this portal turned
  // on, unless another portal still needs it. Idempotent.
  void restore();

  // Per portal table, the interfaces whose forwarding was off before a
  // portal turned it on.
  using Claims = std::map<std::string, std::set<std::string>>;

 private:
  // Of `interfaces` not seen before, those whose forwarding is off (or was,
  // before another portal turned it on).
  Result<std::vector<std::string>> newlyTurnedOn(const std::vector<std::string>& interfaces, const Claims& others);
  Status turnOnAll(const std::vector<std::string>& interfaces);

  std::string device_;
  std::set<std::string> checked_;
  std::vector<std::string> turnedOn_;
  bool tableMade_ = false;
};

// The interface the host routes `address` (IPv4 text) through.
Result<std::string> routeInterface(const std::string& address);

}  // namespace tolvar::portal
