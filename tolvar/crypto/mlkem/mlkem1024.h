#pragma once

// ML-KEM-1024 key encapsulation (FIPS 203, final), on OpenSSL's SHA-3.
// The stream layer's exchange: the requester makes a key pair per request
// and sends the encapsulation key; the responder encapsulates to it and sends
// the ciphertext back; both then hold the same 32-byte shared secret.
//
// Secret-dependent values never choose a branch or a memory index, the
// ciphertext comparison of decapsulation runs in constant time, and secrets
// are wiped when the objects holding them go.

#include <array>
#include <cstdint>
#include <span>

#include "tolvar/base/result.h"
#include "tolvar/crypto/mlkem/params.h"
#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::mlkem1024 {

inline constexpr size_t kEncapsulationKeySize = mlkem::kEncapsulationKeyBytes;  // 1568
inline constexpr size_t kDecapsulationKeySize = mlkem::kDecapsulationKeyBytes;  // 3168
inline constexpr size_t kCiphertextSize = mlkem::kCiphertextBytes;              // 1568
inline constexpr size_t kSharedSecretSize = mlkem::kSharedSecretBytes;          // 32
inline constexpr size_t kSeedSize = 32;

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using Seed = std::array<uint8_t, kSeedSize>;

// Fixed-size secret bytes, wiped on destruction and after being moved from.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.clear();
    return *this;
  }
  ~SecretBytes() { clear(); }

  std::span<const uint8_t, N> bytes() const noexcept { return bytes_; }
  std::span<uint8_t, N> mutableBytes() noexcept { return bytes_; }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return N; }

 private:
  void clear() noexcept { wipe(bytes_.data(), N); }
  std::array<uint8_t, N> bytes_{};
};

using SharedSecret = SecretBytes<kSharedSecretSize>;

struct KeyPair;
Result<KeyPair> KeyGen_internal(const Seed& d, const Seed& z);

// A decapsulation key that has passed the §7.3 check (or was made here), so
// decapsulation need not check it again.
class DecapsulationKey {
 public:
  // Errors: "invalid decapsulation key: ..." (length, or the hash of the
  // embedded encapsulation key does not match).
  static Result<DecapsulationKey> fromBytes(std::span<const uint8_t> bytes);
  std::span<const uint8_t, kDecapsulationKeySize> bytes() const noexcept { return key_.bytes(); }

 private:
  friend Result<KeyPair> KeyGen_internal(const Seed& d, const Seed& z);
  DecapsulationKey() = default;
  SecretBytes<kDecapsulationKeySize> key_;
};

struct KeyPair {
  EncapsulationKey encapsulationKey;
  DecapsulationKey decapsulationKey;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret sharedSecret;
};

// A fresh key pair from OpenSSL's random generator.
Result<KeyPair> generateKeyPair();

// Checks the key (length and every coefficient below q), then encapsulates
// a fresh random message to it. Errors: "invalid encapsulation key: ...", a
// random-source or hash failure.
Result<Encapsulation> encapsulate(std::span<const uint8_t> encapsulationKey);

// The shared secret of a ciphertext. A ciphertext of the right length always
// yields a secret: one that was not made for this key yields an unrelated,
// pseudo-random secret (implicit rejection), never an error. Errors: "invalid
// ciphertext: ..." for a wrong length, or a hash failure.
Result<SharedSecret> decapsulate(const DecapsulationKey& key, std::span<const uint8_t> ciphertext);

// The input checks of FIPS 203 §7.2 and §7.3.
Status checkEncapsulationKey(std::span<const uint8_t> encapsulationKey);
Status checkDecapsulationKey(std::span<const uint8_t> decapsulationKey);

// Deterministic forms, for known-answer tests: key generation from the seeds
// d and z, encapsulation with the message m (the key is checked as in
// encapsulate).
Result<KeyPair> KeyGen_internal(const Seed& d, const Seed& z);
Result<Encapsulation> Encaps_internal(std::span<const uint8_t> encapsulationKey, const Seed& m);

}  // namespace tolvar::crypto::mlkem1024
