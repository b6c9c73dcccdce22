// Sign-in sessions: access tokens (short-lived JWTs naming the user and the
// session) and rotating refresh tokens, the signed-in user's record and
// password, and sign-out.

#include <chrono>

#include "devstack/auth_json.h"
#include "devstack/auth_service.h"
#include "devstack/ids.h"
#include "tolvar/log/logger.h"

namespace tolvar::devstack {
namespace {

using nlohmann::json;

// JWT times count seconds, while the store's expiry and revocation times are in milliseconds.
int64_t nowSeconds() { return nowMs() / 1000; }

Reply refreshNotFound() {
  return authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
}

}  // namespace

// Writes nothing to the store: callers must already have stored the session and the hash of
// `refreshToken`, which is passed in plain because the client receives it here. `method` ends up
// in the "amr" claim as the way the user signed in.
Reply AuthService::sessionReplyLocked(const std::string& userId, const std::string& sessionId,
                                      const std::string& refreshToken, const char* method) {
  auto account = accounts_.accountById(userId);
  if (!account.ok()) return internalErrorReply(account.error());
  if (!*account) return authError(404, "user_not_found", "User not found");
  // Read once, so that "iat", "exp" and the answer's "expires_at" agree: issued at 1000 with a
  // lifetime of 3600, both of the latter are 4600.
  int64_t issued = nowSeconds();
  int64_t lifetime = options_.accessTokenLifetime.count();
  json claims{{"aud", "authenticated"},
              {"exp", issued + lifetime},
              {"iat", issued},
              {"iss", issuer_},
              {"sub", userId},
              {"email", (*account)->email},
              {"phone", ""},
              {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
              {"user_metadata", json::object()},
              {"role", "authenticated"},
              {"aal", "aal1"},
              {"amr", {{{"method", method}, {"timestamp", issued}}}},
              {"session_id", sessionId},
              {"is_anonymous", false}};
  return jsonReply(200, {{"access_token", jwt_.sign(claims)},
                         {"token_type", "bearer"},
                         {"expires_in", lifetime},
                         {"expires_at", issued + lifetime},
                         {"refresh_token", refreshToken},
                         {"user", userJson(**account)}});
}

// Runs under the caller's lock. The plain refresh token leaves in the answer and nowhere else; the
// store gets its hash, by which refresh finds it again.
Reply AuthService::openSessionLocked(const std::string& userId, const char* method) {
  std::string sessionId = newUuid();
  std::string refreshToken = newToken();
  std::string now = rfc3339(nowMs());
  // The session row goes in before the refresh token that names it.
  if (auto s = accounts_.insertSession(sessionId, userId, now); !s.ok()) return internalErrorReply(s.error());
  // The first token of a session has no parent; those made by refresh name the hash of the token
  // they were traded for.
  if (auto s = accounts_.insertRefreshToken(sha256Hex(refreshToken), sessionId, std::nullopt); !s.ok()) {
    return internalErrorReply(s.error());
  }
  // Must precede the reply, which reads the account again and so shows this sign-in as the last
  // one.
  if (auto s = accounts_.markSignedIn(userId, now); !s.ok()) return internalErrorReply(s.error());
  return sessionReplyLocked(userId, sessionId, refreshToken, method);
}

// Trades a refresh token for a new one of the same session, with a new access token. The old token
// is marked as revoked rather than deleted, so that a later use can be told from an unknown token.
Reply AuthService::refresh(const json& body) {
  auto token = textField(body, "refresh_token");
  // The length is bounded before hashing; a missing, oversized or unknown token gets the same
  // answer.
  if (!token || token->empty() || token->size() > 256) return refreshNotFound();
  const std::string hash = sha256Hex(*token);
  std::lock_guard lock(mutex_);
  auto row = accounts_.refreshToken(hash);
  if (!row.ok()) return internalErrorReply(row.error());
  if (!*row) return refreshNotFound();
  const int64_t now = nowMs();
  // With a window of 10000 ms, a token revoked at 50000 still refreshes at 58000 and at 60000, but
  // at 61000 it ends the session. A token that was not revoked skips this test.
  if ((*row)->revokedMs && now - *(*row)->revokedMs > options_.refreshReuseWindow.count()) {
    // A rotated token used again later: someone may hold a copy, so the
    // whole session ends, its tokens with it.
    log::warn("Devserver ended a session whose rotated refresh token was used again");
    // Done outside inTransaction on purpose: the 400 answer below would roll the deletion back and
    // leave the session alive.
    if (auto ended = accounts_.deleteSession((*row)->sessionId); !ended.ok()) return internalErrorReply(ended.error());
    return authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  // Revoking the old token and storing the new one belong together; if the second failed alone,
  // the client would be left holding a revoked token and no successor.
  return inTransaction([&]() -> Reply {
    // Within the reuse window a duplicate gets a sibling token of the same
    // session; the answer it raced with stays valid too.
    if (!(*row)->revokedMs) {
      // A duplicate does not revoke again, so the window runs from the first rotation and cannot
      // be stretched by repeated use.
      if (auto revoked = accounts_.revokeRefreshToken(hash, now); !revoked.ok()) {
        return internalErrorReply(revoked.error());
      }
    }
    std::string next = newToken();
    if (auto s = accounts_.insertRefreshToken(sha256Hex(next), (*row)->sessionId, hash); !s.ok()) {
      return internalErrorReply(s.error());
    }
    return sessionReplyLocked((*row)->userId, (*row)->sessionId, next, "token_refresh");
  });
}

// Checks the token first, then that its session still exists, then the account. The session lookup
// is what makes sign-out take effect at once, though the JWT itself remains unexpired. Callers
// hold the lock and test the result for a Reply before using it.
std::variant<AuthService::SignedIn, Reply> AuthService::signedInLocked(const std::string& bearer) {
  if (bearer.empty()) return authError(401, "no_authorization", "This endpoint requires a valid Bearer token");
  auto claims = verifyBearer(jwt_, bearer, nowSeconds());
  if (!claims.ok()) {
    // Expiry gets a fixed text of its own; other failures carry the text of verifyBearer.
    std::string why = claims.error().code() == Errc::timeout ? "token has invalid claims: token is expired"
                                                             : claims.error().text();
    return authError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + why);
  }
  // A token can verify without belonging to a user: the anonymous API key is checked with the same
  // codec in checkApiKey.
  if (!claims->signedIn()) return authError(403, "bad_jwt", "invalid claim: missing sub claim");
  auto live = accounts_.sessionExists(claims->sessionId);
  if (!live.ok()) return internalErrorReply(live.error());
  if (!*live) return authError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto account = accounts_.accountById(claims->userId);
  if (!account.ok()) return internalErrorReply(account.error());
  if (!*account) return authError(404, "user_not_found", "User from sub claim in JWT does not exist");
  // Both parts are copies, so updateUser can go on using them after it has released the lock.
  return SignedIn{*claims, **account};
}

Reply AuthService::user(const std::string& bearer) {
  std::lock_guard lock(mutex_);
  auto caller = signedInLocked(bearer);
  if (auto* refused = std::get_if<Reply>(&caller)) return *refused;
  return jsonReply(200, userJson(std::get<SignedIn>(caller).account));
}

// Works in three stages: identify the caller under the lock, check and hash the password without
// it, then take it again to store the result. What the first stage read may be stale by the third,
// hence the second session check.
Reply AuthService::updateUser(const std::string& bearer, const json& body) {
  std::optional<SignedIn> caller;
  {
    std::lock_guard lock(mutex_);
    auto found = signedInLocked(bearer);
    if (auto* refused = std::get_if<Reply>(&found)) return *refused;
    caller = std::get<SignedIn>(std::move(found));
  }
  auto password = textField(body, "password");
  if (!password) {
    // textField gives nothing for a number or null as well as for an absent member; a present one
    // of the wrong type is an error, not a request without changes.
    if (body.contains("password")) return authError(400, "validation_failed", "password must be a string");
    return jsonReply(200, userJson(caller->account));  // nothing else here can change
  }
  if (password->size() < 6) {
    return authError(422, "weak_password", "Password should be at least 6 characters.");
  }
  if (password->size() > 72) return authError(422, "validation_failed", "Password cannot be longer than 72 characters");
  // Compares with the hash read in the first stage, outside the lock because this is as slow as
  // hashing.
  if (verifyPassword(*password, caller->account.passwordHash)) {
    return authError(422, "same_password", "New password should be different from the old password.");
  }
  auto hash = hashPassword(*password, options_.passwordCost);
  if (!hash.ok()) return internalErrorReply(hash.error());

  std::lock_guard lock(mutex_);
  return inTransaction([&]() -> Reply {
    const std::string& userId = caller->claims.userId;
    // The caller may have signed out while the new password was hashed.
    auto live = accounts_.sessionExists(caller->claims.sessionId);
    if (!live.ok()) return internalErrorReply(live.error());
    // An answer of 403 makes inTransaction roll back, and the password stays as it was.
    if (!*live) return authError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    if (auto set = accounts_.setPassword(userId, *hash); !set.ok()) return internalErrorReply(set.error());
    // A new password ends every other sign-in of the account.
    if (auto ended = accounts_.deleteSessionsOf(userId, caller->claims.sessionId); !ended.ok()) {
      return internalErrorReply(ended.error());
    }
    // Read again so that the answer shows the row as the change left it.
    auto account = accounts_.accountById(userId);
    if (!account.ok() || !*account) return internalErrorReply(Error("account vanished"));
    log::info("Devserver changed the password of {}", (*account)->email);
    return jsonReply(200, userJson(**account));
  });
}

// The scope is checked before the lock is taken, and an unsupported one is echoed with at most 32
// bytes.
Reply AuthService::logout(const std::string& bearer, const std::string& scope) {
  if (scope != "global" && scope != "local" && scope != "others") {
    return authError(400, "validation_failed", "Unsupported logout scope \"" + scope.substr(0, 32) + "\"");
  }
  std::lock_guard lock(mutex_);
  auto caller = signedInLocked(bearer);
  if (auto* refused = std::get_if<Reply>(&caller)) return *refused;
  const AccessClaims& claims = std::get<SignedIn>(caller).claims;
  // "local" ends the caller's session, "others" ends the rest and keeps it, and "global" ends them
  // all. signedInLocked then refuses access tokens of the ended sessions, even unexpired ones.
  Status ended = scope == "local"    ? accounts_.deleteSession(claims.sessionId)
                 : scope == "others" ? accounts_.deleteSessionsOf(claims.userId, claims.sessionId)
                                     : accounts_.deleteSessionsOf(claims.userId, std::nullopt);
  if (!ended.ok()) return internalErrorReply(ended.error());
  return {204, "", "application/json"};
}

}  // namespace tolvar::devstack
