#pragma once

// The steps shared by the one-shot functions and the packet sealer: choosing
// the cipher for a key, and one seal or open on a context whose key schedule
// is already in place (only the nonce changes per message).

#include <cstdint>
#include <span>

#include <openssl/evp.h>

#include "tolvar/base/result.h"
#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::gcm {

// The AES-GCM cipher for a 16-, 24- or 32-byte key, fetched once per process
// and never released (the fetched objects are immutable and shared by all
// threads). Errors: the invalid key length text, or "failed to create AES
// cipher: <cause>".
Result<const EVP_CIPHER*> cipherForKey(size_t keyLength);

// A context holding the key schedule for `key`, ready to seal (encrypt=true)
// or open. Errors: "failed to create GCM: <cause>".
Result<CipherCtxPtr> newKeyedContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt);

// Seals `plaintext` under `nonce` into out = ciphertext | tag
// (out.size() == plaintext.size() + kGcmTagSize). False on an OpenSSL failure.
bool sealWith(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out) noexcept;

// Opens ciphertext | tag under `nonce` into `plaintext`
// (plaintext.size() == ciphertextAndTag.size() - kGcmTagSize). False when the
// tag does not match; `plaintext` is then wiped.
bool openWith(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertextAndTag,
              std::span<uint8_t> plaintext) noexcept;

}  // namespace tolvar::crypto::gcm
