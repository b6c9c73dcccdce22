#pragma once

// What a bearer token of the accounts backend says about its holder: the
// anonymous key (role "anon") or a signed-in user's access token (role
// "authenticated" with the user as subject and its sign-in session).

#include <cstdint>
#include <string>
#include <string_view>

#include "devstack/jwt.h"

namespace tolvar::devstack {

struct AccessClaims {
  std::string role;  // "anon" or "authenticated"
  std::string userId, sessionId;  // empty for "anon"
  bool signedIn() const { return role == "authenticated"; }
};

// Signature (HS256 only) and expiry are checked; any other role, or a user
// token without a UUID subject and session, is refused as invalid.
Result<AccessClaims> verifyBearer(const JwtCodec& jwt, std::string_view token, int64_t nowSeconds);

}  // namespace tolvar::devstack
