#pragma once

// ML-KEM-1024 parameters (FIPS 203, final): module rank 4 over
// Z_q[X]/(X^256 + 1), q = 3329, η1 = η2 = 2, ciphertext compression du = 11,
// dv = 5.

#include <cstddef>
#include <cstdint>

namespace tolvar::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 4;
inline constexpr int kEta1 = 2;
inline constexpr int kEta2 = 2;
inline constexpr int kDu = 11;
inline constexpr int kDv = 5;

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
inline constexpr size_t kPolyVecBytes = kK * kPolyBytes;
inline constexpr size_t kPolyCompressedDuBytes = kN * kDu / 8;
inline constexpr size_t kPolyCompressedDvBytes = kN * kDv / 8;
inline constexpr size_t kPrfBytes = 64 * kEta1;  // CBD with η = 2 reads 128 bytes

inline constexpr size_t kEncapsulationKeyBytes = kPolyVecBytes + kSeedBytes;                       // 1568
inline constexpr size_t kDecapsulationKeyBytes = kPolyVecBytes + kEncapsulationKeyBytes + 2 * 32;  // 3168
inline constexpr size_t kCiphertextBytes = kK * kPolyCompressedDuBytes + kPolyCompressedDvBytes;   // 1568
inline constexpr size_t kSharedSecretBytes = 32;

static_assert(kEncapsulationKeyBytes == 1568);
static_assert(kDecapsulationKeyBytes == 3168);
static_assert(kCiphertextBytes == 1568);

}  // namespace tolvar::crypto::mlkem
