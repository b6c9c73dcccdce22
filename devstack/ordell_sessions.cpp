// Sessions: opened by a login on a leased address, kept alive by renewals,
// closed by a logout or by silence longer than the session TTL (a killed
// daemon never logs out), which also frees the lease.

#include <nlohmann/json.hpp>

#include "devstack/ids.h"
#include "devstack/ordell_service.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {

using nlohmann::json;

namespace {

// Reads one request field. An optional field may be absent and then reads as "", but when present
// it is held to the same 256-byte limit as the rest. An empty value counts as present.
Result<std::string> field(const Fields& body, const char* key, bool required = true) {
  auto it = body.find(key);
  if (it == body.end() || it->second.size() > 256) {
    if (!required && it == body.end()) return std::string();
    return badRequest(std::string("missing or oversized field ") + key);
  }
  return it->second;
}

Reply sessionReply(const SessionRow& s) {
  json body{{"id", s.id},        {"created_at", s.createdAt}, {"updated_at", s.updatedAt}, {"kelm_id", s.kelmId},
            {"domain_id", s.domainId}, {"cidr", s.cidr},      {"signature", s.signature}};
  // Text taken from the request, such as cidr and signature, may hold invalid UTF-8; the replace
  // handler substitutes it where dump() would otherwise throw.
  return {200, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json"};
}

Reply expired() { return Reply::text(403, "session expired"); }

}  // namespace

// Opens a session only when the anchor is the caller's, the domain and kelm ids agree with it, and
// it holds an active lease on exactly the stated address. Sweeping comes first, so that the checks
// see the state after silent sessions have been closed.
Reply OrdellService::login(const std::string& bearer, Role role, bool isPublic, const Fields& body) {
  std::lock_guard lock(mutex_);
  sweepLocked();
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  auto anchorId = field(body, "anchor_id");
  auto kelmId = field(body, "kelm_id");
  auto domainId = field(body, "domain_id");
  auto cidr = field(body, "cidr");
  auto signature = field(body, "signature", false);
  // The loop goes over pointers, which avoids copying the results. The values may be dereferenced
  // only after it, and the first bad field in this order is the one reported.
  for (const auto* f : {&anchorId, &kelmId, &domainId, &cidr, &signature}) {
    if (!f->ok()) return failure(f->error());
  }
  auto anchor = ownAnchor(*user, *anchorId, role, isPublic);
  if (!anchor.ok()) return failure(anchor.error());
  auto domain = store_.domainById(anchor->domainId);
  if (!domain.ok()) return failure(domain.error());
  if (!*domain || *domainId != anchor->domainId || *kelmId != (*domain)->kelmId) {
    return failure(refused("domain or broker does not match the anchor"));
  }
  auto lease = store_.activeLeaseOf(anchor->id);
  if (!lease.ok()) return failure(lease.error());
  if (!*lease || (*lease)->cidr != *cidr) return failure(refused("no active lease of this address"));

  int64_t now = sessionNowMs();
  SessionRow session;
  session.id = newUuid();
  session.anchorId = anchor->id;
  session.userId = *user;
  session.domainId = anchor->domainId;
  session.kelmId = *kelmId;
  session.leaseId = (*lease)->id;
  session.cidr = *cidr;
  session.signature = *signature;
  // One clock reading feeds both the texts and renewedMs, so the time shown to the client and the
  // one the TTL is measured from agree.
  session.createdAt = session.updatedAt = rfc3339(now);
  session.renewedMs = now;
  if (auto inserted = store_.insertSession(session); !inserted.ok()) return failure(inserted.error());
  log::info("Devserver opened a session for {} {} at {}", roleText(role), anchor->name, session.cidr);
  return sessionReply(session);
}

Reply OrdellService::logout(const std::string& bearer, Role role, bool isPublic, const Fields& body) {
  std::lock_guard lock(mutex_);
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  auto sessionId = field(body, "session_id");
  if (!sessionId.ok()) return failure(sessionId.error());
  if (!looksLikeUuid(*sessionId)) return failure(notFound("session not found"));
  auto session = store_.sessionById(*sessionId);
  if (!session.ok()) return failure(session.error());
  if (!*session) return failure(notFound("session not found"));
  if ((*session)->userId != *user) return failure(refused("session belongs to another user"));
  auto anchor = ownAnchor(*user, (*session)->anchorId, role, isPublic);
  if (!anchor.ok()) return failure(anchor.error());
  // A session already closed, by an earlier logout or by the sweep, still gets the 200 answer, so
  // a logout can be repeated.
  if ((*session)->open) {
    if (auto closed = store_.closeSession(*sessionId); !closed.ok()) return failure(closed.error());
    log::info("Devserver closed the session of {} {}", roleText(role), anchor->name);
  }
  return {200, "{}", "application/json"};
}

Reply OrdellService::renew(const std::string& bearer, Role role, bool isPublic, const Fields& body) {
  std::lock_guard lock(mutex_);
  sweepLocked();
  auto user = authenticate(bearer, TokenKind::anchor);
  if (!user.ok()) return failure(user.error());
  auto sessionId = field(body, "session_id");
  if (!sessionId.ok()) return failure(sessionId.error());
  // Anything but a live session of this caller, renewed from the same anchor
  // and address, is an expired session: the anchor stops on it.
  if (!looksLikeUuid(*sessionId)) return expired();
  auto session = store_.sessionById(*sessionId);
  if (!session.ok()) return failure(session.error());
  if (!*session || !(*session)->open || (*session)->userId != *user) return expired();
  // This copy is updated below and sent back, so the reply shows the new updated_at without
  // reading the row again.
  SessionRow s = **session;
  auto anchor = ownAnchor(*user, s.anchorId, role, isPublic);
  if (!anchor.ok()) return expired();
  auto lease = store_.leaseById(s.leaseId);
  if (!lease.ok()) return failure(lease.error());
  // An open session is not enough: its lease must still be active too, or the address may no
  // longer belong to this anchor.
  if (!*lease || !(*lease)->active) return expired();
  // Unlike field(), this treats a missing key as a mismatch, so a session opened without a
  // signature is renewed only by a request that carries the key with an empty value.
  auto matches = [&](const char* key, const std::string& want) {
    auto it = body.find(key);
    return it != body.end() && it->second == want;
  };
  if (!matches("anchor_id", s.anchorId) || !matches("domain_id", s.domainId) || !matches("kelm_id", s.kelmId) ||
      !matches("cidr", s.cidr) || !matches("signature", s.signature)) {
    return expired();
  }
  s.renewedMs = sessionNowMs();
  s.updatedAt = rfc3339(s.renewedMs);
  if (auto renewed = store_.renewSession(s.id, s.renewedMs, s.updatedAt); !renewed.ok()) {
    return failure(renewed.error());
  }
  return sessionReply(s);
}

}  // namespace tolvar::devstack
