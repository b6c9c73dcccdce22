/*
 * Implements K-PKE key generation, encryption and decryption on top of the polynomial, sampling
 * and hash helpers. Products are taken between polynomials in the NTT domain, and both keys are
 * stored in that domain, so neither key is transformed again when it is used. Encryption depends
 * on its arguments alone, which lets decapsulation repeat it and compare the results.
 */
#include "tolvar/crypto/mlkem/kpke.h"

#include <algorithm>

#include "tolvar/crypto/mlkem/poly.h"
#include "tolvar/crypto/mlkem/sample.h"
#include "tolvar/crypto/mlkem/secret.h"

namespace tolvar::crypto::mlkem {
namespace {

// The index-th 384-byte polynomial of a key.
template <typename Byte, size_t Extent>
std::span<Byte, kPolyBytes> polyBytes(std::span<Byte, Extent> bytes, int index) {
  return bytes.subspan(static_cast<size_t>(index) * kPolyBytes).template first<kPolyBytes>();
}

}  // namespace

bool pkeKeyGen(Hasher& hasher, std::span<const uint8_t, kSeedBytes> d, std::span<uint8_t, kEncapsulationKeyBytes> ek,
               std::span<uint8_t, kPolyVecBytes> dk) {
  Secret<std::array<uint8_t, 64>> rhoSigma;
  // The rank byte follows d in the hash, so one seed gives unrelated keys for different ranks.
  const uint8_t rank[1] = {kK};
  if (!hasher.sha3_512({d, rank}, rhoSigma.value)) {
    return false;
  }
  const auto rho = std::span(rhoSigma.value).first<kSeedBytes>();
  const auto sigma = std::span(rhoSigma.value).last<kSeedBytes>();
  declassify(rho.data(), rho.size());  // ρ goes out in ek; SampleNTT branches on it

  Matrix a;
  if (!sampleMatrix(hasher, rho, /*transposed=*/false, a)) {
    return false;
  }
  Secret<PolyVec> s;
  Secret<PolyVec> e;
  // The counter runs on through both loops: s takes 0 to 3 and e takes 4 to 7. Repeating a value
  // under the same sigma would give two polynomials identical noise.
  uint8_t nonce = 0;
  for (Poly& p : s.value) {
    if (!sampleNoise(hasher, sigma, nonce++, p)) {
      return false;
    }
  }
  for (Poly& p : e.value) {
    if (!sampleNoise(hasher, sigma, nonce++, p)) {
      return false;
    }
  }
  for (int i = 0; i < kK; ++i) {
    ntt(s.value[i]);
    reduce(s.value[i]);
    ntt(e.value[i]);
    reduce(e.value[i]);
  }
  Secret<Poly> t;
  for (int i = 0; i < kK; ++i) {
    innerProduct(t.value, a[i], s.value);
    // The product must be at the same scale as e before the two are added.
    toMontgomery(t.value);
    add(t.value, e.value[i]);
    reduce(t.value);
    encode12(t.value, polyBytes(ek, i));
    encode12(s.value[i], polyBytes(dk, i));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kPolyVecBytes);
  declassify(ek.data(), ek.size());
  return true;
}

bool pkeEncrypt(Hasher& hasher, std::span<const uint8_t, kEncapsulationKeyBytes> ek,
                std::span<const uint8_t, 32> message, std::span<const uint8_t, kSeedBytes> randomness,
                std::span<uint8_t, kCiphertextBytes> ciphertext) {
  PolyVec tHat;
  for (int i = 0; i < kK; ++i) {
    decode12(polyBytes(ek, i), tHat[i]);
  }
  const auto rho = ek.last<kSeedBytes>();
  Matrix aTransposed;
  if (!sampleMatrix(hasher, rho, /*transposed=*/true, aTransposed)) {
    return false;
  }
  Secret<PolyVec> y;
  Secret<PolyVec> e1;
  Secret<Poly> e2;
  // y takes counters 0 to 3, e1 takes 4 to 7 and e2 takes 8, so no two polynomials share their
  // noise.
  uint8_t nonce = 0;
  for (Poly& p : y.value) {
    if (!sampleNoise(hasher, randomness, nonce++, p)) {
      return false;
    }
  }
  for (Poly& p : e1.value) {
    if (!sampleNoise(hasher, randomness, nonce++, p)) {
      return false;
    }
  }
  if (!sampleNoise(hasher, randomness, nonce, e2.value)) {
    return false;
  }
  for (Poly& p : y.value) {
    ntt(p);
    reduce(p);
  }

  Secret<Poly> u;
  for (int i = 0; i < kK; ++i) {
    innerProduct(u.value, aTransposed[i], y.value);
    inverseNttToMontgomery(u.value);
    add(u.value, e1.value[i]);
    reduce(u.value);
    // At 11 bits a coefficient a polynomial takes 352 bytes, so row 2 starts at byte 704 and v
    // follows at byte 1408.
    compressEncode(u.value, kDu, ciphertext.subspan(i * kPolyCompressedDuBytes, kPolyCompressedDuBytes));
  }
  Secret<Poly> v;
  Secret<Poly> mu;
  innerProduct(v.value, tHat, y.value);
  inverseNttToMontgomery(v.value);
  fromMessage(message, mu.value);
  add(v.value, e2.value);
  add(v.value, mu.value);
  reduce(v.value);
  compressEncode(v.value, kDv, ciphertext.subspan(kK * kPolyCompressedDuBytes));
  return true;
}

void pkeDecrypt(std::span<const uint8_t, kPolyVecBytes> dk, std::span<const uint8_t, kCiphertextBytes> ciphertext,
                std::span<uint8_t, 32> message) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    decodeDecompress(ciphertext.subspan(i * kPolyCompressedDuBytes, kPolyCompressedDuBytes), kDu, u[i]);
    ntt(u[i]);
    reduce(u[i]);
  }
  // v is left out of the NTT domain because it is only used in the subtraction, after w has been
  // transformed back.
  Poly v;
  decodeDecompress(ciphertext.subspan(kK * kPolyCompressedDuBytes), kDv, v);

  Secret<PolyVec> sHat;
  for (int i = 0; i < kK; ++i) {
    decode12(polyBytes(dk, i), sHat.value[i]);
  }
  Secret<Poly> w;
  innerProduct(w.value, sHat.value, u);
  inverseNttToMontgomery(w.value);
  Secret<Poly> difference;
  // v minus w leaves the message polynomial plus small noise, which toMessage rounds away. An
  // altered ciphertext gives some other message, not an error; decapsulate notices by encrypting
  // again.
  difference.value = v;
  subtract(difference.value, w.value);
  reduce(difference.value);
  toMessage(difference.value, message);
}

}  // namespace tolvar::crypto::mlkem
