#pragma once

// The portal's own nftables table, one per portal device, as one nft script
// that the kernel takes in one transaction. Pure: built and tested anywhere.
//
// Its forward chain lets through, because of the portal, exactly:
//   - packets from the portal's device to the exported networks;
//   - with an exit, packets from the device out of the exit interface to
//     addresses outside the private ranges;
//   - replies (and their ICMP errors) back into the device.
// Everything else into or out of the device is dropped, in both families
// (the overlay is IPv4: nothing IPv6 crosses the device). Packets that enter
// an interface whose forwarding the portal turned on are dropped unless they
// go to a portal's device, so the host routes between its other interfaces
// as it did before. With an exit, a nat chain masquerades the overlay
// network on the exit interface.

#include <string>
#include <vector>

namespace tolvar::portal {

// What the portal asks of its host.
struct ForwardingPlan {
  std::string device;                 // the portal's TUN device
  std::string overlay;                // the overlay network, "10.77.0.0/16"
  std::vector<std::string> exported;  // IPv4 network texts the portal forwards to
  std::string exit;                   // the exit interface; empty: none
  // The interfaces toward the exported networks and the exit.
  std::vector<std::string> interfaces;
  // Interfaces whose forwarding was off before a portal turned it on (the
  // device's own is not among them: the device goes with the portal).
  std::vector<std::string> turnedOn;
};

// The name of the set, in each portal's table, of the interfaces whose
// forwarding was off before a portal turned it on: the portal that stops
// last turns it off again.
inline constexpr const char* kTurnedOnSet = "forwarding_turned_on";

// "tolvar_portal_<device>": each portal device has its own table, so
// portals on one host never touch each other's rules.
std::string tableName(const std::string& device);
// True for a table name a portal made (its own or another portal's).
bool isPortalTable(const std::string& table);

// Interface names as the kernel takes them, limited to characters that need
// no quoting anywhere (nft scripts, /proc/sys paths).
bool isPlainInterfaceName(const std::string& name);

// The script that makes the table (its caller deletes an older one first).
std::string tableScript(const ForwardingPlan& plan);
std::string tableRemovalScript(const std::string& device);
// Replaces the exported networks and adds interfaces to the turned-on set.
std::string exportedUpdateScript(const std::string& device, const std::vector<std::string>& exported,
                                 const std::vector<std::string>& turnedOn);

}  // namespace tolvar::portal
