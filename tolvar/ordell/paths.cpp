/*
 * Maps an operation, a role and a domain kind to a fixed server path, touching no state.
 */
#include "tolvar/ordell/paths.h"

namespace tolvar::ordell {

// The returned view points at a string literal, so it stays valid for the whole run and is
// null-terminated.
std::string_view pathFor(Operation operation, bool portal, bool isPublic) noexcept {
  switch (operation) {
    case Operation::GetAnchorConfig:
      return portal ? (isPublic ? "/portal/public" : "/portal/private") : (isPublic ? "/skiv/public" : "/skiv/private");
    case Operation::LeaseIP:
      return portal ? (isPublic ? "/portal/public/dhcp/lease" : "/portal/private/dhcp/lease")
                    : (isPublic ? "/skiv/public/dhcp/lease" : "/skiv/private/dhcp/lease");
    case Operation::ReleaseIP:
      return portal ? (isPublic ? "/portal/public/dhcp/release" : "/portal/private/dhcp/release")
                    : (isPublic ? "/skiv/public/dhcp/release" : "/skiv/private/dhcp/release");
    // For example, a client node in a public domain gets a /portal/ path here, while its other
    // operations use /skiv/.
    case Operation::FetchLocalNetworks:
      // The server files local networks under these two paths whatever the
      // role: the domain kind alone picks one.
      return isPublic ? "/portal/public/local-networks" : "/skiv/private/local-networks";
    case Operation::Login:
      return portal ? (isPublic ? "/portal/public/session/login" : "/portal/private/session/login")
                    : (isPublic ? "/skiv/public/session/login" : "/skiv/private/session/login");
    case Operation::Logout:
      return portal ? (isPublic ? "/portal/public/session/logout" : "/portal/private/session/logout")
                    : (isPublic ? "/skiv/public/session/logout" : "/skiv/private/session/logout");
    case Operation::RenewSession:
      return portal ? (isPublic ? "/portal/public/session/renew" : "/portal/private/session/renew")
                    : (isPublic ? "/skiv/public/session/renew" : "/skiv/private/session/renew");
  }
  // Reached only with a value outside the enumerators, and gives an empty path. The switch has no
  // default, so a compiler can warn when a new enumerator lacks a case.
  return {};
}

}  // namespace tolvar::ordell
