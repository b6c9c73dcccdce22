/*
 * Turns a password into a self-describing scrypt string and checks a password against such a
 * string. Both directions go through derive(), which refuses costs out of range. Hashing feeds it
 * a fresh random salt, while verifying feeds it the salt and cost parsed from the stored text, so
 * a change of the default cost leaves old hashes verifiable.
 */
#include "devstack/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "devstack/jwt.h"

namespace tolvar::devstack {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds on what a stored hash may ask for, so that a damaged row cannot
// make one verification take gigabytes.
constexpr int kMaxLogN = 20;
constexpr uint64_t kMaxMemory = 1ull << 30;

Result<std::string> derive(std::string_view password, std::string_view salt, const ScryptCost& cost) {
  if (cost.logN < 1 || cost.logN > kMaxLogN || cost.r < 1 || cost.r > 32 || cost.p < 1 || cost.p > 16) {
    return Error("scrypt cost out of range");
  }
  std::string key(kHashBytes, '\0');
  // The range check alone admits ln=20 with r=32, which needs 128 * 32 * 2^20 bytes = 4 GiB;
  // kMaxMemory makes OpenSSL fail such a request.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), uint64_t{1} << cost.logN, static_cast<uint64_t>(cost.r),
                     static_cast<uint64_t>(cost.p), kMaxMemory, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return Error("scrypt failed");
  }
  return key;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, const ScryptCost& cost) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return Error("no randomness for a salt");
  }
  auto key = derive(password, salt, cost);
  if (!key.ok()) return key.error();
  return "$scrypt$ln=" + std::to_string(cost.logN) + ",r=" + std::to_string(cost.r) + ",p=" +
         std::to_string(cost.p) + "$" + base64UrlEncode(salt) + "$" + base64UrlEncode(*key);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  ScryptCost cost;
  int consumed = 0;
  std::string text(stored);
  // %n is not counted in sscanf's result, so three numbers without the closing "$" still give 3;
  // consumed then stays 0 and the text is refused.
  if (std::sscanf(text.c_str(), "$scrypt$ln=%d,r=%d,p=%d$%n", &cost.logN, &cost.r, &cost.p, &consumed) != 3 ||
      consumed <= 0) {
    return false;
  }
  std::string_view rest = stored.substr(static_cast<size_t>(consumed));
  size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return false;
  auto salt = base64UrlDecode(rest.substr(0, dollar));
  auto want = base64UrlDecode(rest.substr(dollar + 1));
  // The length must be checked here, since the comparison below reads kHashBytes from both
  // buffers.
  if (!salt.ok() || !want.ok() || want->size() != kHashBytes) return false;
  auto got = derive(password, *salt, cost);
  return got.ok() && CRYPTO_memcmp(got->data(), want->data(), kHashBytes) == 0;
}

}  // namespace tolvar::devstack
