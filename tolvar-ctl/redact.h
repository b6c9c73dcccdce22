#pragma once

// Removes secrets from text that goes into a bug report: Authorization
// headers and bearer tokens, JWTs, PEM private keys, values of keys that
// name a secret (token, password, secret, key... as key=value, key: value
// or "key": "value"), and long base64 or hex runs (keys, ciphertexts).
// Each is replaced by "[removed]"; the rest of the line stays readable.

#include <string>
#include <string_view>

namespace tolvar::ctl {

inline constexpr std::string_view kRemoved = "[removed]";

std::string redactSecrets(std::string_view text);

}  // namespace tolvar::ctl
