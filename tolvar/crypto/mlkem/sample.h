#pragma once

// Sampling from seeds: the public matrix Â from ρ (SampleNTT) and the small
// secret and error polynomials from a 32-byte seed (PRF then CBD).

#include <array>
#include <cstdint>
#include <span>

#include "tolvar/crypto/mlkem/hash.h"
#include "tolvar/crypto/mlkem/poly.h"

namespace tolvar::crypto::mlkem {

using Matrix = std::array<PolyVec, kK>;

// SampleNTT(ρ ‖ j ‖ i) into a: rejection sampling of 12-bit candidates below q
// from the SHAKE128 stream, as long as the stream needs to be (usually 3
// blocks, occasionally more: no fixed cap). ρ is public, so branching on the
// candidates is harmless.
bool sampleNtt(Hasher& hasher, std::span<const uint8_t, kSeedBytes> rho, uint8_t j, uint8_t i, Poly& a);

// Â (entry [i][j] = SampleNTT(ρ ‖ j ‖ i)) or, with transposed, its transpose.
bool sampleMatrix(Hasher& hasher, std::span<const uint8_t, kSeedBytes> rho, bool transposed, Matrix& a);

// SamplePolyCBD_2(PRF(seed, nonce)).
bool sampleNoise(Hasher& hasher, std::span<const uint8_t, kSeedBytes> seed, uint8_t nonce, Poly& a);

}  // namespace tolvar::crypto::mlkem
