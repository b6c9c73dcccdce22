/*
 * Derives a 32-byte key as the SHA-256 of a domain name followed by the build's salt, whose form
 * is checked at compile time.
 */
#include "tolvar/crypto/domain_key.h"

#include <openssl/evp.h>

#include "tolvar/crypto/openssl_util.h"

#ifndef TOLVAR_DOMAIN_SALT
#error "TOLVAR_DOMAIN_SALT must be defined by the build (tolvar/crypto/CMakeLists.txt)"
#endif

namespace tolvar::crypto {
namespace {

constexpr std::string_view kSalt = TOLVAR_DOMAIN_SALT;

constexpr bool isEightDigits(std::string_view text) {
  if (text.size() != 8) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}
// Name and salt are hashed with no separator; the fixed salt length keeps two different names from
// giving the same hash input.
static_assert(isEightDigits(kSalt), "the domain salt is 8 ASCII digits");

}  // namespace

std::string_view domainSalt() noexcept { return kSalt; }

Result<DomainKey> deriveDomainKey(std::string_view domain) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  DomainKey key{};
  unsigned int length = 0;
  // An empty domain is not refused: its key is the hash of the salt alone.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), domain.data(), domain.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), kSalt.data(), kSalt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), key.data(), &length) != 1 || length != key.size()) {
    return Error("failed to derive domain key: " + takeOpensslError());
  }
  return key;
}

}  // namespace tolvar::crypto
