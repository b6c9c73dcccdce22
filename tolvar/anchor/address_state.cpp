/*
 * Keeps the overlay address, its subnet and the local networks, and decides from them whether a
 * stream request is this anchor's to answer. Text is parsed before anything is stored, so a parse
 * failure leaves the held state unchanged. The address and the subnet are two separate atomic
 * references, while the local networks sit in a concurrent map that isRoutable searches.
 */
#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"

namespace tolvar::anchor {

Status Anchor::setCIDR(std::string_view cidr) {
  auto prefix = netip::Prefix::parse(cidr);
  if (!prefix.ok()) {
    log::error("Anchor {} failed to parse IP: {}", name(), prefix.error());
    return prefix.error();
  }
  ip_.store(prefix->address);
  subnet_.store(prefix->network);
  log::info("Anchor {} set IP: {}", name(), cidr);
  return success();
}

Result<std::string> Anchor::GetCIDR() const {
  auto address = ip_.load();
  if (!address) return errorf("Anchor {} has no IP address set", name());
  auto network = subnet_.load();
  if (!network) return errorf("Anchor {} has no subnet set", name());
  return fmt::format("{}/{}", address->toString(), network->prefixLength());
}

Status Anchor::AddLocalNetwork(std::string_view network) {
  auto prefix = netip::Prefix::parse(network);
  if (!prefix.ok()) {
    log::error("Anchor {} failed to parse local network: {}", name(), prefix.error());
    return prefix.error();
  }
  // Keyed by the address as received, so 192.168.1.5/24 and 192.168.1.0/24
  // are two entries for one network.
  localNetworks_.insertOrAssign(prefix->address.toString(), prefix->network);
  log::info("Anchor {} added local network: {}", name(), prefix->network.toString());
  return success();
}

void Anchor::RemoveLocalNetwork(std::string_view network) {
  auto prefix = netip::Prefix::parse(network);
  if (!prefix.ok()) {
    log::error("Anchor {} failed to parse local network: {}", name(), prefix.error());
    return;
  }
  // The address text alone selects the entry; the prefix length given here plays no part in the
  // match.
  localNetworks_.erase(prefix->address.toString());
  log::info("Anchor {} removed local network: {}", name(), prefix->network.toString());
}

bool Anchor::isRoutable(std::string_view ip, std::string_view uid) const {
  auto address = netip::Address::parse(ip);
  if (!address.ok()) return false;
  // Comes before the portal and owner tests, so the anchor's own address is routable for any uid,
  // even on a client.
  if (auto own = ip_.load(); own && own->sameAs(*address)) return true;
  if (!portal_ || uid != config_.load()->UserID) return false;
  auto match = localNetworks_.findFirst(
      [&](const std::string&, const netip::Network& network) { return network.contains(*address); });
  return match.has_value();
}

}  // namespace tolvar::anchor
