/*
 * Parses the CIDR text the anchor reports; a failed lookup returns its own error.
 */
#include "tolvar/tunnel/leased_address.h"

namespace tolvar::tunnel {

Result<netip::Prefix> leasedPrefix(const anchor::Anchor& anchor) {
  auto cidr = anchor.GetCIDR();
  if (!cidr) return std::move(cidr).error();
  return netip::Prefix::parse(*cidr);
}

}  // namespace tolvar::tunnel
