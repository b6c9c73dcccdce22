#pragma once

#include <cstdint>
#include <span>

#include "tolvar/base/result.h"

namespace tolvar::crypto {

// Fills `out` from OpenSSL's cryptographically secure generator (RAND_bytes,
// seeded from the operating system). Safe from any number of threads.
Status randomBytes(std::span<uint8_t> out);

}  // namespace tolvar::crypto
