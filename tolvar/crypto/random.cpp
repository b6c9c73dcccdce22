/*
 * Fills a buffer from RAND_bytes piece by piece and stops at the first failure.
 */
#include "tolvar/crypto/random.h"

#include <climits>

#include <openssl/rand.h>

#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto {

Status randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span needs several calls.
    const size_t chunk = out.size() < size_t{INT_MAX} ? out.size() : size_t{INT_MAX};
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return Error(takeOpensslError("random source failed"));
    }
    out = out.subspan(chunk);
  }
  return success();
}

}  // namespace tolvar::crypto
