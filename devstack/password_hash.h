#pragma once

// Passwords are kept only as salted scrypt hashes (memory-hard, from
// OpenSSL), in the self-describing form "$scrypt$ln=15,r=8,p=1$<salt>$<hash>"
// so that a cheaper cost chosen for tests still verifies later.

#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::devstack {

struct ScryptCost {
  int logN = 15;  // 2^15 * 128 * r bytes = 32 MiB of memory per hash
  int r = 8;
  int p = 1;
};

Result<std::string> hashPassword(std::string_view password, const ScryptCost& cost);

// Compares in constant time; a malformed stored hash never matches.
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace tolvar::devstack
