#pragma once

// The domain key seals the control messages that anchors of one domain
// exchange through the broker. It is SHA-256 over the bytes of the domain's
// name as the API server's configuration gives it (its "domain" field, not
// the text the GUI sent) followed by the 8 ASCII digits of the domain salt.
//
// This key is NOT a secret. The domain name is public and the salt is a
// constant shipped inside every binary, so anyone who knows a domain's name
// can compute its key. Sealing with it protects control messages from casual
// inspection and binds them to one domain, nothing more: their
// confidentiality rests on the broker's access rules (mutual TLS and topic
// permissions), which is where it must be enforced.

#include <array>
#include <cstdint>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::crypto {

using DomainKey = std::array<uint8_t, 32>;

// The build's salt (CMake cache variable TOLVAR_DOMAIN_SALT): identical in
// every anchor, or anchors built differently cannot talk.
std::string_view domainSalt() noexcept;

// Fails only if OpenSSL cannot compute SHA-256.
Result<DomainKey> deriveDomainKey(std::string_view domain);

}  // namespace tolvar::crypto
