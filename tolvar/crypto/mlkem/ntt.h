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

// r += a·b·2^-16, for accumulating inner products of vectors.
void baseMultiplyAdd(Coefficients& r, const Coefficients& a, const Coefficients& b);

}  // namespace tolvar::crypto::mlkem
