/*
 * Computes SHA-3 and SHAKE digests over a list of byte pieces. The public methods pick an
 * algorithm and go through digest(), which restarts the object's single context for each call. One
 * Hasher can therefore serve many calls in turn, but not two threads at once.
 */
#include "tolvar/crypto/mlkem/hash.h"

#include <openssl/evp.h>

namespace tolvar::crypto::mlkem {
namespace {

// Fetched once: an implicit fetch on every digest would do a locked name
// lookup each time. Never freed, so they outlive every user until OpenSSL's
// own exit handler.
struct Digests {
  // A failed fetch stays null for the life of the process, and digest() then returns false on each
  // use.
  const EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  const EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  const EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  const EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Digests& digests() {
  static const Digests fetched;
  return fetched;
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {}

bool Hasher::digest(const EVP_MD* md, ByteSpans input, std::span<uint8_t> out, bool xof) {
  if (!ctx_ || md == nullptr || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) {
    return false;
  }
  // Pieces are absorbed back to back with no lengths between them, so a 32-byte seed and one extra
  // byte hash as one 33-byte string.
  for (const auto& piece : input) {
    if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) {
      return false;
    }
  }
  if (xof) {
    return EVP_DigestFinalXOF(ctx_.get(), out.data(), out.size()) == 1;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) == 1 && length == out.size();
}

bool Hasher::sha3_256(ByteSpans input, std::span<uint8_t, 32> out) {
  return digest(digests().sha3_256, input, out, false);
}
bool Hasher::sha3_512(ByteSpans input, std::span<uint8_t, 64> out) {
  return digest(digests().sha3_512, input, out, false);
}
bool Hasher::shake128(ByteSpans input, std::span<uint8_t> out) {
  return digest(digests().shake128, input, out, true);
}
bool Hasher::shake256(ByteSpans input, std::span<uint8_t> out) {
  return digest(digests().shake256, input, out, true);
}

}  // namespace tolvar::crypto::mlkem
