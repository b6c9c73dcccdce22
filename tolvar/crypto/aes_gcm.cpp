/*
 * Seals and opens one message per call with AES-GCM. Both functions pick the cipher from the key
 * length, build a keyed context and then pass the message to the gcm functions, so a bad key
 * length is reported ahead of a bad input. encrypt puts the nonce in front, where decrypt reads it
 * back.
 */
#include "tolvar/crypto/aes_gcm.h"

#include <string>

#include "tolvar/crypto/gcm_core.h"
#include "tolvar/crypto/random.h"

namespace tolvar::crypto {

Result<Bytes> encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) {
  auto cipher = gcm::cipherForKey(key.size());
  if (!cipher) {
    return std::move(cipher).error();
  }
  auto ctx = gcm::newKeyedContext(*cipher, key, /*encrypt=*/true);
  if (!ctx) {
    return std::move(ctx).error();
  }
  // A 100-byte plaintext gives 12 + 100 + 16 = 128 bytes, and an empty one still gives 28.
  Bytes sealed(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  const auto nonce = std::span(sealed).first(kGcmNonceSize);
  if (auto drawn = randomBytes(nonce); !drawn) {
    return std::move(drawn).error().wrap("failed to generate nonce: ");
  }
  if (!gcm::sealWith(ctx->get(), nonce, plaintext, std::span(sealed).subspan(kGcmNonceSize))) {
    return Error("failed to encrypt: " + takeOpensslError());
  }
  return sealed;
}

Result<Bytes> decrypt(std::span<const uint8_t> sealed, std::span<const uint8_t> key) {
  auto cipher = gcm::cipherForKey(key.size());
  if (!cipher) {
    return std::move(cipher).error();
  }
  auto ctx = gcm::newKeyedContext(*cipher, key, /*encrypt=*/false);
  if (!ctx) {
    return std::move(ctx).error();
  }
  if (sealed.size() < kGcmNonceSize) {
    return Error(std::string(kCiphertextTooShortText), Errc::invalid);
  }
  const auto body = sealed.subspan(kGcmNonceSize);
  // Without this check the subtraction below would wrap for inputs of 12 to 27 bytes.
  if (body.size() < kGcmTagSize) {
    return Error("failed to decrypt: " + std::string(kAuthenticationFailedText), Errc::invalid);
  }
  Bytes plaintext(body.size() - kGcmTagSize);
  if (!gcm::openWith(ctx->get(), sealed.first(kGcmNonceSize), body, plaintext)) {
    return Error("failed to decrypt: " + std::string(kAuthenticationFailedText), Errc::invalid);
  }
  return plaintext;
}

}  // namespace tolvar::crypto
