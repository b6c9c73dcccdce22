#pragma once

// HS256 JSON Web Tokens as the hosted accounts service issues them: the
// anonymous API key and the users' access tokens. Only HS256 is accepted;
// "none" and every other algorithm are refused before any signature work.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolvar/base/result.h"

namespace tolvar::devstack {

// URL-safe base64 without padding, as JWTs use it.
std::string base64UrlEncode(std::string_view bytes);
// Strict: no padding, no characters outside the URL-safe alphabet.
Result<std::string> base64UrlDecode(std::string_view text);

class JwtCodec {
 public:
  explicit JwtCodec(std::string secret) : secret_(std::move(secret)) {}

  std::string sign(const nlohmann::json& claims) const;

  // The claims of a token signed with this secret whose "exp" (required)
  // lies after `nowSeconds`. Errors: Errc::timeout for an expired token,
  // Errc::invalid for anything else.
  Result<nlohmann::json> verify(std::string_view token, int64_t nowSeconds) const;

 private:
  std::string secret_;
};

// The anonymous API key: role "anon", fixed issue and expiry times, so the
// same secret always gives the same key (209 characters, like a hosted one).
std::string anonKey(const JwtCodec& codec);

}  // namespace tolvar::devstack
