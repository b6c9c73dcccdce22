// The seven requests of an anchor to the API server (the Ordell). Each reads
// the records it needs once at its start and works on that snapshot, since
// the heartbeat's renewal and a stop's release may run at the same time.

#include "tolvar/anchor/anchor.h"
#include "tolvar/log/logger.h"
#include "tolvar/ordell/paths.h"
#include "tolvar/ordell/records_json.h"
#include "tolvar/ordell/request_url.h"

namespace tolvar::anchor {

using ordell::Operation;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

// Matches bytes below 0x20 and DEL (0x7f); empty text passes. The loop variable has to be
// unsigned: where plain char is signed, bytes from 0x80 up would turn negative, compare below
// 0x20, and get ordinary UTF-8 text refused.
bool hasControlCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Puts anchorToken_ into the header as it stands, so ordellGet and ordellPost both run
// hasControlCharacters on it before they call this.
std::vector<std::string> Anchor::ordellHeaders(bool withBody) const {
  std::vector<std::string> headers{"Accept: application/json", "Authorization: Bearer " + anchorToken_};
  if (withBody) headers.emplace_back("Content-Type: application/json");
  return headers;
}

std::stop_token Anchor::requestCancel() const { return ctx_.token().stopToken(); }

// Hands back a body only for status 200; a failed transfer or any other status becomes an error,
// so callers can go straight to decoding. `cancel` is a parameter because the teardown's release
// passes an empty stop token, which never fires, where the other requests pass requestCancel().
Result<std::string> Anchor::ordellGet(std::string_view path, const Fields& query, std::stop_token cancel) {
  // The token arrives from any local process; a line break would smuggle a
  // header of its own into the request. The token itself is never echoed.
  if (hasControlCharacters(anchorToken_)) return Error("anchor token contains control characters", Errc::invalid);
  auto url = ordell::getUrl(apiBaseURL_, path, query);
  if (!url.ok()) return url.error();
  auto response = httpClient_.get(*url, ordellHeaders(false), std::move(cancel));
  if (!response.ok()) return response.error();
  if (response->status != 200) return ordell::statusError(*response);
  return std::move(response->body);
}

// Unlike ordellGet, returns the response whatever its status, because renewSession has to tell a
// 403 from other failures. Every caller therefore checks the status itself before it decodes the
// body.
Result<ordell::HttpResponse> Anchor::ordellPost(std::string_view path, const Fields& body, std::stop_token cancel) {
  if (hasControlCharacters(anchorToken_)) return Error("anchor token contains control characters", Errc::invalid);
  auto url = ordell::postUrl(apiBaseURL_, path);
  if (!url.ok()) return url.error();
  return httpClient_.post(*url, ordellHeaders(true), ordell::encodeFlatObject(body), std::move(cancel));
}

// Comes before LeaseIP, FetchLocalNetworks and Login, which fail while config_ is empty. config_
// is written only once the answer has decoded, so a failed call leaves an earlier config in force.
Result<ordell::AnchorConfig> Anchor::GetAnchorConfig(std::string_view anchorName, std::string_view domainName,
                                                     std::string_view region) {
  // The server expects the anchor's name under a different key for each kind: portal_ true sends
  // portal_name, false sends skiv_name. LeaseIP makes the same choice for its id.
  Fields query{{portal_ ? "portal_name" : "skiv_name", std::string(anchorName)},
               {"domain_name", std::string(domainName)},
               {"region", std::string(region)}};
  auto body = ordellGet(ordell::pathFor(Operation::GetAnchorConfig, portal_, public_), query, requestCancel());
  if (!body.ok()) return body.error();
  auto config = ordell::decodeAnchorConfig(*body);
  if (!config.ok()) return config.error();
  config_.store(*config);
  return config;
}

Result<ordell::IPlease> Anchor::LeaseIP() {
  auto config = config_.load();
  if (!config) return Error("config is missing");
  auto body = ordellGet(ordell::pathFor(Operation::LeaseIP, portal_, public_),
                        {{portal_ ? "portal_id" : "skiv_id", config->ID}}, requestCancel());
  if (!body.ok()) return body.error();
  auto lease = ordell::decodeIPlease(*body);
  if (!lease.ok()) return lease.error();
  // Stored before the address is applied, so ReleaseIP can give the lease back even when setCIDR
  // could not use its CIDR.
  ipLease_.store(*lease);
  // A lease with an unusable address still counts; setCIDR logs the problem.
  (void)setCIDR(lease->CIDR);
  return lease;
}

Status Anchor::ReleaseIP() {
  auto lease = ipLease_.load();
  if (!lease) return Error("ip lease is missing");
  // Part of the teardown: it must reach the server even after a cancelled
  // start has ended Ctx.
  auto body = ordellGet(ordell::pathFor(Operation::ReleaseIP, portal_, public_), {{"lease_id", lease->ID}}, {});
  // On failure both the lease and ip_ stay as they were, so a later call can try the release again
  // with the same lease id.
  if (!body.ok()) return body.error();
  log::info("Anchor {} released IP address: {}", name(), lease->CIDR);
  // Passes the snapshot taken at the start, so that only the lease just released is cleared and
  // not a different one stored while the request was running.
  ipLease_.resetIf(lease);
  ip_.reset();
  return success();
}

Result<std::vector<ordell::LocalNetwork>> Anchor::FetchLocalNetworks() {
  auto config = config_.load();
  if (!config) return Error("config is missing");
  auto body = ordellGet(ordell::pathFor(Operation::FetchLocalNetworks, portal_, public_), {{"portal_id", config->ID}},
                        requestCancel());
  if (!body.ok()) return body.error();
  return ordell::decodeLocalNetworks(*body);
}

// Needs both GetAnchorConfig and LeaseIP to have succeeded, since the request joins the config's
// ids with the lease's CIDR. The session it stores is what Logout and renewSession later identify
// themselves with.
Status Anchor::Login() {
  auto lease = ipLease_.load();
  auto config = config_.load();
  if (!lease || !config) return Error("ip lease or config is missing");
  auto response = ordellPost(ordell::pathFor(Operation::Login, portal_, public_),
                             {{"anchor_id", config->ID},
                              {"kelm_id", config->KelmID},
                              {"domain_id", config->DomainID},
                              {"cidr", lease->CIDR},
                              {"signature", signature_}},
                             requestCancel());
  if (!response.ok()) return response.error();
  if (response->status != 200) return ordell::statusError(*response);
  auto session = ordell::decodeSession(response->body);
  if (!session.ok()) return session.error();
  session_.store(std::move(*session));
  return success();
}

// Only reads session_: the stored session is still there after a successful logout.
Status Anchor::Logout() {
  auto session = session_.load();
  if (!session) return Error("session is missing");
  // Part of the teardown, like the release.
  auto response =
      ordellPost(ordell::pathFor(Operation::Logout, portal_, public_), {{"session_id", session->ID}}, {});
  if (!response.ok()) return response.error();
  if (response->status != 200) return ordell::statusError(*response);
  return success();
}

Status Anchor::renewSession() {
  auto lease = ipLease_.load();
  auto config = config_.load();
  auto session = session_.load();
  if (!lease || !config || !session) return Error("ip lease, config or session is missing");
  auto response = ordellPost(ordell::pathFor(Operation::RenewSession, portal_, public_),
                             {{"session_id", session->ID},
                              {"anchor_id", config->ID},
                              {"kelm_id", config->KelmID},
                              {"domain_id", config->DomainID},
                              {"cidr", lease->CIDR},
                              {"signature", signature_}},
                             requestCancel());
  if (!response.ok()) return response.error();
  // Tested ahead of the general status check, which would return an error without stopping
  // anything. A 403 means the session is gone for good, so the anchor stops itself; any other
  // failure leaves it running.
  if (response->status == 403) {
    stopFromWithin();
    return Error("session expired", Errc::forbidden);
  }
  if (response->status != 200) return ordell::statusError(*response);
  auto renewed = ordell::decodeSession(response->body);
  if (!renewed.ok()) return renewed.error();
  // Replaced only after the answer has decoded, so a renewal that fails keeps the old session and
  // the next attempt still has an id to send.
  session_.store(std::move(*renewed));
  return success();
}

}  // namespace tolvar::anchor
