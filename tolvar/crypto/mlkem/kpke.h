#pragma once

// K-PKE, the public-key encryption scheme under ML-KEM. Its byte forms:
// ekPKE = ByteEncode12(t̂) ‖ ρ (1568 bytes), dkPKE = ByteEncode12(ŝ)
// (1536 bytes), c = Compress11(u) ‖ Compress5(v) (1568 bytes).

#include <cstdint>
#include <span>

#include "tolvar/crypto/mlkem/hash.h"
#include "tolvar/crypto/mlkem/params.h"

namespace tolvar::crypto::mlkem {

// K-PKE.KeyGen from the 32-byte seed d, with (ρ, σ) = G(d ‖ k).
bool pkeKeyGen(Hasher& hasher, std::span<const uint8_t, kSeedBytes> d, std::span<uint8_t, kEncapsulationKeyBytes> ek,
               std::span<uint8_t, kPolyVecBytes> dk);

// K-PKE.Encrypt of the 32-byte message m under ek with randomness r. The
// caller has checked ek (its 12-bit values need not be below q for memory
// safety, only for a meaningful result).
bool pkeEncrypt(Hasher& hasher, std::span<const uint8_t, kEncapsulationKeyBytes> ek,
                std::span<const uint8_t, 32> message, std::span<const uint8_t, kSeedBytes> randomness,
                std::span<uint8_t, kCiphertextBytes> ciphertext);

// K-PKE.Decrypt: the 32-byte message of c under dk.
void pkeDecrypt(std::span<const uint8_t, kPolyVecBytes> dk, std::span<const uint8_t, kCiphertextBytes> ciphertext,
                std::span<uint8_t, 32> message);

}  // namespace tolvar::crypto::mlkem
