#pragma once

#include <string>

#include "tolvar/base/result.h"

namespace tolvar::crypto {

// A random (version 4) UUID in canonical lower-case text, 36 characters,
// from the cryptographic random source. Fails only when that source does.
Result<std::string> uuidV4();

}  // namespace tolvar::crypto
