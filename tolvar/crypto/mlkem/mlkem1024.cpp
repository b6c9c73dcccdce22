/*
 * Builds ML-KEM-1024 key generation, encapsulation and decapsulation on the K-PKE functions, with
 * checks for keys that arrive as bytes. generateKeyPair and encapsulate draw random seeds and hand
 * them to the _internal functions, whose results depend on their arguments alone. Both sides hash
 * the message with H(ek) into 64 bytes, the shared secret first and the encryption randomness
 * second. Decapsulation can therefore repeat the encryption and compare it with what it received.
 */
#include "tolvar/crypto/mlkem/mlkem1024.h"

#include <algorithm>
#include <string>

#include "tolvar/crypto/mlkem/field.h"
#include "tolvar/crypto/mlkem/hash.h"
#include "tolvar/crypto/mlkem/kpke.h"
#include "tolvar/crypto/mlkem/poly.h"
#include "tolvar/crypto/mlkem/secret.h"
#include "tolvar/crypto/random.h"

namespace tolvar::crypto::mlkem1024 {
namespace {

using mlkem::Hasher;
using mlkem::Secret;

// dk = dkPKE ‖ ek ‖ H(ek) ‖ z
constexpr size_t kDkPkeOffset = 0;
// With a 1536-byte dkPKE and a 1568-byte ek, ek starts at 1536, its hash at 3104 and z at 3136,
// for 3168 bytes in all.
constexpr size_t kDkEkOffset = mlkem::kPolyVecBytes;
constexpr size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr size_t kDkZOffset = kDkHashOffset + 32;
static_assert(kDkZOffset + 32 == kDecapsulationKeySize);

// Also reports a false from pkeKeyGen or pkeEncrypt, which fail only when a hashing or sampling
// step does.
Error hashFailure() { return Error("ML-KEM hash failed: " + takeOpensslError()); }

// FIPS 203 Algorithm 17 with m and H(ek) given.
Result<Encapsulation> encapsulateWith(Hasher& hasher, std::span<const uint8_t, kEncapsulationKeySize> ek,
                                      std::span<const uint8_t, 32> m) {
  std::array<uint8_t, 32> ekHash;
  Secret<std::array<uint8_t, 64>> keyAndRandomness;
  Encapsulation result;
  if (!hasher.sha3_256({ek}, ekHash) || !hasher.sha3_512({m, ekHash}, keyAndRandomness.value)) {
    return hashFailure();
  }
  const auto randomness = std::span(keyAndRandomness.value).last<32>();
  if (!mlkem::pkeEncrypt(hasher, ek, m, randomness, result.ciphertext)) {
    return hashFailure();
  }
  mlkem::declassify(result.ciphertext.data(), result.ciphertext.size());  // sent to the peer
  // The first 32 bytes are the shared secret; the last 32 went into the encryption and must not be
  // handed out.
  std::copy_n(keyAndRandomness.value.begin(), kSharedSecretSize, result.sharedSecret.mutableBytes().begin());
  return result;
}

}  // namespace

Status checkEncapsulationKey(std::span<const uint8_t> encapsulationKey) {
  if (encapsulationKey.size() != kEncapsulationKeySize) {
    return errorf(Errc::invalid, "invalid encapsulation key: {} bytes, need {}", encapsulationKey.size(),
                  kEncapsulationKeySize);
  }
  // ByteEncode12(ByteDecode12(ek)) == ek exactly when every value is below q.
  for (int i = 0; i < mlkem::kK; ++i) {
    mlkem::Poly coefficients;
    mlkem::decode12(encapsulationKey.subspan(i * mlkem::kPolyBytes).first<mlkem::kPolyBytes>(), coefficients);
    // Twelve bits can hold 0 to 4095 but q is 3329, so 3329 to 4095 are refused. The key is
    // public, so stopping at the first bad value gives nothing away.
    if (std::any_of(coefficients.begin(), coefficients.end(), [](int16_t c) { return c >= mlkem::kQ; })) {
      return Error("invalid encapsulation key: a coefficient is not below q", Errc::invalid);
    }
  }
  return success();
}

// Checks the length, then recomputes the hash of the embedded ek and compares it with the stored
// one. The length must come first, because the slices below assume a full-size key.
Status checkDecapsulationKey(std::span<const uint8_t> decapsulationKey) {
  if (decapsulationKey.size() != kDecapsulationKeySize) {
    return errorf(Errc::invalid, "invalid decapsulation key: {} bytes, need {}", decapsulationKey.size(),
                  kDecapsulationKeySize);
  }
  Hasher hasher;
  std::array<uint8_t, 32> ekHash;
  if (!hasher.sha3_256({decapsulationKey.subspan(kDkEkOffset, kEncapsulationKeySize)}, ekHash)) {
    return hashFailure();
  }
  // Both sides are hashes of a public key, so a comparison that stops early is acceptable here.
  if (!std::equal(ekHash.begin(), ekHash.end(), decapsulationKey.begin() + kDkHashOffset)) {
    return Error("invalid decapsulation key: the hash of its encapsulation key does not match", Errc::invalid);
  }
  return success();
}

// The bytes are copied only after the check has passed. decapsulate relies on this and does not
// check the key again.
Result<DecapsulationKey> DecapsulationKey::fromBytes(std::span<const uint8_t> bytes) {
  if (auto checked = checkDecapsulationKey(bytes); !checked) {
    return std::move(checked).error();
  }
  DecapsulationKey key;
  std::copy(bytes.begin(), bytes.end(), key.key_.mutableBytes().begin());
  return key;
}

Result<KeyPair> KeyGen_internal(const Seed& d, const Seed& z) {
  Hasher hasher;
  KeyPair pair{.encapsulationKey = {}, .decapsulationKey = DecapsulationKey()};
  const auto dk = pair.decapsulationKey.key_.mutableBytes();
  // Writes dkPKE straight into its place in the decapsulation key. ek has to exist before it can
  // be copied and hashed below.
  if (!mlkem::pkeKeyGen(hasher, d, pair.encapsulationKey, dk.subspan<kDkPkeOffset, mlkem::kPolyVecBytes>())) {
    return hashFailure();
  }
  std::copy(pair.encapsulationKey.begin(), pair.encapsulationKey.end(), dk.begin() + kDkEkOffset);
  if (!hasher.sha3_256({pair.encapsulationKey}, dk.subspan<kDkHashOffset, 32>())) {
    return hashFailure();
  }
  // z plays no part in the public key; it only feeds the rejection key in decapsulate.
  std::copy(z.begin(), z.end(), dk.begin() + kDkZOffset);
  return pair;
}

Result<KeyPair> generateKeyPair() {
  Secret<Seed> d;
  // z is drawn separately from d, since the rejection key must not be predictable from the rest of
  // the key.
  Secret<Seed> z;
  if (auto drawn = randomBytes(d.value); !drawn) {
    return std::move(drawn).error().wrap("failed to generate ML-KEM randomness: ");
  }
  if (auto drawn = randomBytes(z.value); !drawn) {
    return std::move(drawn).error().wrap("failed to generate ML-KEM randomness: ");
  }
  return KeyGen_internal(d.value, z.value);
}

// The key check sits here so that callers who supply their own m get it too. It also has to
// precede first<>(), which requires a span of at least that size.
Result<Encapsulation> Encaps_internal(std::span<const uint8_t> encapsulationKey, const Seed& m) {
  if (auto checked = checkEncapsulationKey(encapsulationKey); !checked) {
    return std::move(checked).error();
  }
  Hasher hasher;
  return encapsulateWith(hasher, encapsulationKey.first<kEncapsulationKeySize>(), m);
}

Result<Encapsulation> encapsulate(std::span<const uint8_t> encapsulationKey) {
  Secret<Seed> m;
  if (auto drawn = randomBytes(m.value); !drawn) {
    return std::move(drawn).error().wrap("failed to generate ML-KEM randomness: ");
  }
  return Encaps_internal(encapsulationKey, m.value);
}

// FIPS 203 Algorithm 18. The re-encryption c' is compared with c over all its
// bytes in constant time, and the result picks K' or the rejection key K̄ by
// a mask: whether c was honest must not show in time or memory access.
Result<SharedSecret> decapsulate(const DecapsulationKey& key, std::span<const uint8_t> ciphertext) {
  // Only a wrong length is an error. An altered ciphertext of the right length still returns
  // success, with a secret that does not match the sender's.
  if (ciphertext.size() != kCiphertextSize) {
    return errorf(Errc::invalid, "invalid ciphertext: {} bytes, need {}", ciphertext.size(), kCiphertextSize);
  }
  const auto c = ciphertext.first<kCiphertextSize>();
  const auto dk = key.bytes();
  const auto dkPke = dk.subspan<kDkPkeOffset, mlkem::kPolyVecBytes>();
  const auto ek = dk.subspan<kDkEkOffset, kEncapsulationKeySize>();
  const auto ekHash = dk.subspan<kDkHashOffset, 32>();
  const auto z = dk.subspan<kDkZOffset, 32>();

  Hasher hasher;
  Secret<std::array<uint8_t, 32>> message;
  mlkem::pkeDecrypt(dkPke, c, message.value);
  Secret<std::array<uint8_t, 64>> keyAndRandomness;
  Secret<std::array<uint8_t, 32>> rejectionKey;
  // Both candidate keys are computed whatever the comparison will say, so the work done is the
  // same. The rejection key depends on z and c alone, so the same bad ciphertext gives the same
  // secret each time.
  if (!hasher.sha3_512({message.value, ekHash}, keyAndRandomness.value) ||
      !hasher.shake256({z, c}, rejectionKey.value)) {
    return hashFailure();
  }
  Ciphertext reencrypted;
  if (!mlkem::pkeEncrypt(hasher, ek, message.value, std::span(keyAndRandomness.value).last<32>(), reencrypted)) {
    return hashFailure();
  }
  // If all bytes match, the difference is 0 and (0 - 1) >> 8 ends in 0xff, which selects K'. If
  // one bit differs, say 0x01, (1 - 1) >> 8 is 0x00 and the rejection key is taken.
  const uint8_t equal = mlkem::ctEqualMask(c.data(), reencrypted.data(), kCiphertextSize);
  SharedSecret secret;
  mlkem::ctSelect(secret.mutableBytes().data(), keyAndRandomness.value.data(), rejectionKey.value.data(),
                  kSharedSecretSize, equal);
  // For an altered ciphertext this buffer differs from c and depends on the decrypted message, so
  // it is not public data.
  wipe(reencrypted.data(), reencrypted.size());
  return secret;
}

}  // namespace tolvar::crypto::mlkem1024
