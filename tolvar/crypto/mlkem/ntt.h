#pragma once

// The number-theoretic transform of Z_q[X]/(X^256 + 1) into 128 quadratic
// factors X^2 - ζ^(2·brv7(i)+1), ζ = 17, with coefficients kept in Montgomery
// form where noted. Callers reduce as the comments say; the bounds keep every
// intermediate within int16.

#include <array>
#include <cstdint>

#include "tolvar/crypto/mlkem/params.h"

namespace tolvar::crypto::mlkem {

using Coefficients = std::array<int16_t, kN>;

// In place, standard order in, bit-reversed order out. Input |a| < q; output
// |a| < 8q (reduce before encoding).
void ntt(Coefficients& a);

// In place, bit-reversed order in, standard order out, multiplied by the
// Montgomery factor 2^16 (which cancels the 2^-16 of baseMultiply).
// Output |a| < q.
void inverseNttToMontgomery(Coefficients& a);

// r = a·b·2^-16 in the NTT domain (128 products of degree-one polynomials).
// Inputs |a|, |b| < 2^12 in magnitude; output |r| < 3q/2.
void baseMultiply(Coefficients& r, const Coefficients& a, const Coefficients& b);

// r = Σ_j a[j]·b[j]·2^-16 in the NTT domain: the inner product of two
// vectors with one Montgomery reduction per output coefficient (the products
// are summed in 32 bits first). Bounds: |a| < 2^12 (12-bit values from a key,
// checked or not), |b| ≤ (q-1)/2 (Barrett-reduced); output |r| < q.
void innerProduct(Coefficients& r, const std::array<Coefficients, kK>& a, const std::array<Coefficients, kK>& b);

}  // namespace tolvar::crypto::mlkem
