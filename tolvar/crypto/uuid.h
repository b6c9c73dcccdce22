#pragma once

#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::crypto {

// A random (version 4) UUID in canonical lower-case text, 36 characters,
// from the cryptographic random source. Fails only when that source does.
Result<std::string> uuidV4();

// Whether `text` has the shape of a UUID's canonical text: 36 characters,
// hexadecimal digits (either case) in groups of 8-4-4-4-12. What a peer
// names as one of our identifiers is checked with it before it is held.
bool isUuidText(std::string_view text) noexcept;

}  // namespace tolvar::crypto
