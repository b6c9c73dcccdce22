/*
 * Answers the anchors' requests from the shared store: registering anchors and issuing their
 * certificates, leasing and releasing addresses, listing networks and minting tokens. A request
 * method takes the mutex, authenticates the bearer, checks ownership and domain, then does its
 * work and builds a Reply. Helpers return errors in a Result, and failure() turns the error code
 * into an HTTP status. The usual path starts with mintAnchorToken, whose token opens anchorConfig,
 * whose anchor id is then given to lease. The private helpers rely on the caller holding the
 * mutex, which is not recursive.
 */
#include "devstack/ordell_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "devstack/access_token.h"
#include "devstack/account_store.h"
#include "devstack/ids.h"
#include "tolvar/net/netip.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {

using nlohmann::json;

namespace {

// Counted in bytes, so a text with multi-byte UTF-8 characters reaches the limit with fewer than
// 256 characters.
constexpr size_t kMaxTextBytes = 256;

// Names, regions and ids: present, bounded, printable.
bool validText(const std::string& text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  // unsigned char matters: with a signed char the bytes of UTF-8 characters would be negative and
  // fail the test below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// An absent value stays in the reply as null, so the key is present either way.
json orNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Reply jsonReply(const json& value) {
  // With the replace handler, invalid UTF-8 in a stored text becomes U+FFFD; the default handler
  // would throw in the middle of a request.
  return {200, value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
}

json leaseJson(const LeaseRow& l) {
  return {{"id", l.id}, {"created_at", l.createdAt}, {"user_id", l.userId}, {"domain_id", l.domainId},
          {"cidr", l.cidr}};
}

// The lowest free host number of the subnet: leases are unique and a
// released address is handed out again.
Result<std::pair<int64_t, std::string>> freeAddress(const std::string& subnet, const std::vector<int64_t>& taken) {
  // A /30 is the smallest subnet accepted, with two usable hosts; a /31 or /32 would leave none
  // after network and broadcast are taken off.
  auto prefix = netip::Prefix::parse(subnet);
  if (!prefix.ok() || !prefix->network.address().isV4() || prefix->network.prefixLength() > 30) {
    return errorf("domain subnet {} cannot hold leases", subnet);
  }
  int bits = 32 - prefix->network.prefixLength();
  int64_t lastHost = (int64_t{1} << bits) - 2;  // without network and broadcast addresses
  int64_t host = 1;
  // Needs `taken` in ascending order. In a /29 lastHost is 6; with 1, 2 and 4 taken, host moves to
  // 2, then 3, and 4 ends the loop, so 3 is handed out. Out of order, a taken number could be
  // returned. Duplicates do no harm.
  for (int64_t t : taken) {
    if (t == host) ++host;
    if (t > host) break;
  }
  if (host > lastHost) return unavailable("address pool exhausted");
  const auto& base = prefix->network.address().bytes16();
  uint32_t value = (uint32_t{base[12]} << 24 | uint32_t{base[13]} << 16 | uint32_t{base[14]} << 8 | base[15]) +
                   static_cast<uint32_t>(host);
  auto address = netip::Address::v4({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  return std::pair(host, address.toString() + "/" + std::to_string(prefix->network.prefixLength()));
}

}  // namespace

// These words serve as URL parts, as query keys and as the role stored with each anchor. Changing
// one would stop existing rows from matching in ownAnchor and findAnchor.
const char* roleText(Role role) { return role == Role::skiv ? "skiv" : "portal"; }

// These five borrow general error codes to carry an HTTP meaning; failure() holds the other half
// of the mapping, so both must change together.
Error notFound(std::string text) { return Error(std::move(text), Errc::closed); }
Error refused(std::string text) { return Error(std::move(text), Errc::forbidden); }
Error unauthorized() { return Error("missing or unknown bearer token", Errc::cancelled); }
Error badRequest(std::string text) { return Error(std::move(text), Errc::invalid); }
Error unavailable(std::string text) { return Error(std::move(text), Errc::timeout); }

// The code alone decides, not where the error arose: a store error carrying one of the five codes
// is answered with that status and its own text. Other codes are logged and the client sees only a
// fixed text.
Reply OrdellService::failure(const Error& error) const {
  switch (error.code()) {
    case Errc::closed:
      return Reply::text(404, error.text());
    case Errc::timeout:
      return Reply::text(503, error.text());
    case Errc::forbidden:
      return Reply::text(403, error.text());
    case Errc::cancelled:
      return Reply::text(401, error.text());
    case Errc::invalid:
      return Reply::text(400, error.text());
    default:
      log::error("Devserver request failed: {}", error);
      return Reply::text(500, "internal error");
  }
}

// The store is asked by the token's SHA-256, never by the token itself, and for one kind, so
// callers must name the kind they accept. A failed lookup keeps its own error, while an unknown
// token becomes a 401.
Result<std::string> OrdellService::authenticate(const std::string& bearer, TokenKind kind) {
  if (bearer.empty()) return unauthorized();
  auto user = store_.userForToken(sha256Hex(bearer), kind, nowMs());
  if (!user.ok()) return user.error();
  if (!*user) return unauthorized();
  return **user;
}

// A wrong role or domain kind gives the same 404 as a missing anchor: a portal's id sent to a skiv
// path is simply not found. Another user's anchor gives 403. Membership is checked again on each
// call, so a user removed from a private domain loses the use of anchors registered earlier.
Result<AnchorRow> OrdellService::ownAnchor(const std::string& userId, const std::string& anchorId, Role role,
                                           bool isPublic) {
  if (!looksLikeUuid(anchorId)) return notFound("anchor not found");
  auto anchor = store_.anchorById(anchorId);
  if (!anchor.ok()) return anchor.error();
  if (!*anchor) return notFound("anchor not found");
  if ((*anchor)->userId != userId) return refused("anchor belongs to another user");
  if ((*anchor)->role != roleText(role)) return notFound("anchor not found");
  auto domain = store_.domainById((*anchor)->domainId);
  if (!domain.ok()) return domain.error();
  if (!*domain || (*domain)->isPublic != isPublic) return notFound("anchor not found");
  if (auto member = checkMembership(**domain, userId); !member.ok()) return member.error();
  return **anchor;
}

Status OrdellService::checkMembership(const DomainRow& domain, const std::string& userId) {
  if (domain.isPublic) return success();
  auto member = AccountStore(store_.db()).isMember(domain.id, userId);
  if (!member.ok()) return member.error();
  if (!*member) return refused("not a member of this private domain");
  return success();
}

// Used for leases and sessions only; token expiry goes by nowMs() even when a test supplies its
// own clock.
int64_t OrdellService::sessionNowMs() const { return options_.sessionClock ? options_.sessionClock() : nowMs(); }

void OrdellService::sweepLocked() {
  // With the clock at 100000 and a lifetime of 30000 ms the cut is 70000. A failed sweep is only
  // logged, so the request that triggered it still goes on.
  auto cut = sessionNowMs() - options_.sessionTtl.count();
  if (auto swept = store_.expireStale(cut); !swept.ok()) log::error("Devserver sweep failed: {}", swept.error());
}

// For callers that do not hold the mutex. Code already under the lock must use sweepLocked, since
// locking a std::mutex twice on one thread is undefined.
void OrdellService::sweep() {
  std::lock_guard lock(mutex_);
  sweepLocked();
}

Reply OrdellService::anchorConfig(const std::string& bearer, Role role, bool isPublic, const std::string& name,
                                  const std::string& domainName, const std::string& region) {
  std::lock_guard lock(mutex_);
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  if (!validText(name) || !validText(domainName) || !validText(region)) {
    return failure(badRequest("name, domain_name and region are required"));
  }
  auto domain = store_.findDomain(domainName, region);
  if (!domain.ok()) return failure(domain.error());
  // A domain of the other kind is reported as missing, so the public and private paths do not
  // reveal each other's domains.
  if (!*domain || (*domain)->isPublic != isPublic) return failure(notFound("domain not found"));
  const DomainRow& d = **domain;
  if (auto member = checkMembership(d, *user); !member.ok()) return failure(member.error());

  // Names are looked up per domain and role, so a skiv and a portal may share one. Within that
  // pair the first user to use a name keeps it, and later calls by that user find the same anchor
  // id.
  auto anchor = store_.findAnchor(d.id, roleText(role), name);
  if (!anchor.ok()) return failure(anchor.error());
  if (*anchor && (*anchor)->userId != *user) return failure(refused("anchor name taken by another user"));
  if (!*anchor) {
    // Anchors are registered on first contact: the GUI names each connection
    // with a fresh UUID.
    AnchorRow created{newUuid(), roleText(role), *user, d.id, name, std::nullopt, rfc3339(nowMs())};
    if (auto inserted = store_.insertAnchor(created); !inserted.ok()) return failure(inserted.error());
    log::info("Devserver registered {} {} in domain {}", roleText(role), name, d.name);
    *anchor = created;
  }
  const AnchorRow& a = **anchor;
  // The broker's access rules read the domain from the common name.
  auto issued = ca_.issueClient(d.id);
  if (!issued.ok()) return failure(issued.error());
  return jsonReply({{"id", a.id},
                    {"created_at", a.createdAt},
                    {"user_id", a.userId},
                    {"domain_id", d.id},
                    {"name", a.name},
                    {"tag", orNull(a.tag)},
                    {"ca_pem", ca_.certPem()},
                    {"cert_pem", issued->certPem},
                    {"key_pem", issued->keyPem},
                    {"domain", d.name},
                    {"region", d.region},
                    {"subnet", d.subnet},
                    {"kelm_id", d.kelmId},
                    {"kelm_host", d.kelmHost},
                    {"kelm_port", d.kelmPort}});
}

Reply OrdellService::lease(const std::string& bearer, Role role, bool isPublic, const std::string& anchorId) {
  std::lock_guard lock(mutex_);
  // Sweeping first returns lapsed addresses to the pool before a free one is sought, so a full
  // subnet can serve again without waiting for a separate sweep.
  sweepLocked();
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  auto anchor = ownAnchor(*user, anchorId, role, isPublic);
  if (!anchor.ok()) return failure(anchor.error());

  // Finding an existing lease, choosing an address and inserting the row belong together: the
  // choice holds only while the list of taken hosts is unchanged. An error returned inside comes
  // out through `result` and becomes the reply.
  auto result = store_.transaction([&]() -> Result<LeaseRow> {
    auto existing = store_.activeLeaseOf(anchor->id);
    if (!existing.ok()) return existing.error();
    if (*existing) return **existing;  // one address per anchor: asking again gives the same
    auto domain = store_.domainById(anchor->domainId);
    if (!domain.ok()) return domain.error();
    if (!*domain) return notFound("domain not found");
    // freeAddress depends on this list being in ascending order.
    auto taken = store_.activeHosts(anchor->domainId);
    if (!taken.ok()) return taken.error();
    auto address = freeAddress((*domain)->subnet, *taken);
    if (!address.ok()) return address.error();
    int64_t now = sessionNowMs();  // a lease without a session lapses by the sessions' clock
    LeaseRow lease;
    lease.id = newUuid();
    lease.anchorId = anchor->id;
    lease.domainId = anchor->domainId;
    lease.userId = *user;
    lease.host = address->first;
    lease.cidr = address->second;
    // Both times come from one clock reading, so the text shown to the client and the number
    // stored for expiry agree.
    lease.createdAt = rfc3339(now);
    lease.createdMs = now;
    if (auto inserted = store_.insertLease(lease); !inserted.ok()) return inserted.error();
    log::info("Devserver leased {} to {} {}", lease.cidr, roleText(role), anchor->name);
    return lease;
  });
  if (!result.ok()) return failure(result.error());
  return jsonReply(leaseJson(*result));
}

Reply OrdellService::release(const std::string& bearer, Role role, bool isPublic, const std::string& leaseId) {
  std::lock_guard lock(mutex_);
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  if (!looksLikeUuid(leaseId)) return failure(notFound("lease not found"));
  auto lease = store_.leaseById(leaseId);
  if (!lease.ok()) return failure(lease.error());
  if (!*lease) return failure(notFound("lease not found"));
  if ((*lease)->userId != *user) return failure(refused("lease belongs to another user"));
  // The request names only the lease, so role and domain kind are checked through the lease's
  // anchor.
  auto anchor = ownAnchor(*user, (*lease)->anchorId, role, isPublic);
  if (!anchor.ok()) return failure(anchor.error());
  // Releasing an inactive lease changes nothing and gets the same empty object, so a client may
  // repeat the request.
  if ((*lease)->active) {
    if (auto released = store_.deactivateLease(leaseId); !released.ok()) return failure(released.error());
    log::info("Devserver released {} of {} {}", (*lease)->cidr, roleText(role), anchor->name);
  }
  return jsonReply(json::object());
}

Reply OrdellService::localNetworks(const std::string& bearer, bool isPublic, const std::string& portalId) {
  std::lock_guard lock(mutex_);
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  // The role is fixed to portal, so a skiv's id gets a 404 on either path.
  auto portal = ownAnchor(*user, portalId, Role::portal, isPublic);
  if (!portal.ok()) return failure(portal.error());
  auto networks = store_.localNetworksOf(portal->id);
  if (!networks.ok()) return failure(networks.error());
  // Starting from an array makes a portal without networks answer [] instead of null.
  json list = json::array();
  for (const auto& n : *networks) {
    list.push_back({{"id", n.id},
                    {"created_at", n.createdAt},
                    {"portal_id", n.portalId},
                    {"subnet", n.subnet},
                    {"tag", orNull(n.tag)}});
  }
  return jsonReply(list);
}

Result<std::string> OrdellService::authenticateUser(const std::string& bearer) {
  // A JWT has two dots; the seeded user tokens are plain hex.
  if (std::count(bearer.begin(), bearer.end(), '.') != 2) return authenticate(bearer, TokenKind::user);
  // The token's expiry is in seconds, hence the division. A bad token and one without a signed-in
  // user get the same 401.
  auto claims = verifyBearer(jwt_, bearer, nowMs() / 1000);
  if (!claims.ok() || !claims->signedIn()) return unauthorized();
  // The token may outlive its user only if the store was replaced.
  auto email = AccountStore(store_.db()).emailOfUser(claims->userId);
  if (!email.ok()) return email.error();
  if (!*email) return unauthorized();
  return claims->userId;
}

Reply OrdellService::mintAnchorToken(const std::string& bearer) {
  std::lock_guard lock(mutex_);
  auto user = authenticateUser(bearer);
  if (!user.ok()) return failure(user.error());
  std::string token = newToken();
  // Stored in milliseconds but reported in seconds: the default 12 hours are 43200000 ms here and
  // 43200 in expires_in.
  int64_t expires = nowMs() + options_.anchorTokenLifetime.count();
  // Only the hash is stored, so the reply below is the one chance for the client to get the token.
  // Nothing is sent if storing fails.
  if (auto added = store_.addToken(sha256Hex(token), *user, TokenKind::anchor, expires); !added.ok()) {
    return failure(added.error());
  }
  return jsonReply({{"access_token", token},
                    {"token_type", "bearer"},
                    {"expires_in", options_.anchorTokenLifetime.count() / 1000}});
}

}  // namespace tolvar::devstack
