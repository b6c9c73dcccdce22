/*
 * Turns a bearer token into claims: the codec verifies it first, then the role decides what else
 * must hold.
 */
#include "devstack/access_token.h"

#include "devstack/ids.h"

namespace tolvar::devstack {

Result<AccessClaims> verifyBearer(const JwtCodec& jwt, std::string_view token, int64_t nowSeconds) {
  auto claims = jwt.verify(token, nowSeconds);
  if (!claims.ok()) return claims.error();
  // A missing or non-string claim reads as empty text, so a token without a role is refused below
  // as unsupported.
  auto text = [&](const char* key) -> std::string {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AccessClaims out{text("role"), text("sub"), text("session_id")};
  if (out.role == "anon") return AccessClaims{"anon", "", ""};
  if (out.role != "authenticated") return Error("invalid JWT: unsupported role", Errc::invalid);
  if (!looksLikeUuid(out.userId) || !looksLikeUuid(out.sessionId)) {
    return Error("invalid JWT: missing sub or session_id claim", Errc::invalid);
  }
  return out;
}

}  // namespace tolvar::devstack
