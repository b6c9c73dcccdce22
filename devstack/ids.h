#pragma once

// Identifiers, secrets and times of the devserver.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::devstack {

// A random UUID v4 in canonical lower-case text.
std::string newUuid();
// 32 random bytes as 64 hex digits: a bearer token.
std::string newToken();
std::string sha256Hex(std::string_view text);
// Milliseconds since the Unix epoch.
int64_t nowMs();
// "2026-01-02T03:04:05.678Z".
std::string rfc3339(int64_t ms);
// True for a canonical lower-case UUID text.
bool looksLikeUuid(std::string_view text);

}  // namespace tolvar::devstack
