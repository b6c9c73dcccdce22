#pragma once

// Arithmetic in Z_q on int16 coefficients, and the constant-time helpers the
// secret-dependent steps use. Nothing here divides, branches on, or indexes
// memory with a coefficient: reductions are Montgomery and Barrett
// multiplications, and selections are masks.

#include <cstddef>
#include <cstdint>

#include "tolvar/crypto/mlkem/params.h"

namespace tolvar::crypto::mlkem {

// q^-1 mod 2^16 as a signed value, for Montgomery reduction with R = 2^16.
inline constexpr int16_t kQInverse = -3327;
static_assert(static_cast<int16_t>(kQ * kQInverse) == 1);

// a·2^-16 mod q, in (-q, q), for |a| < q·2^15.
inline int16_t montgomeryReduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInverse);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// a·b·2^-16 mod q.
inline int16_t fqmul(int16_t a, int16_t b) { return montgomeryReduce(static_cast<int32_t>(a) * b); }

// For a in (-q, q): a mod q in [0, q), without a branch.
inline uint16_t toCanonical(int16_t a) {
  return static_cast<uint16_t>(a + ((a >> 15) & kQ));
}

// Hides a value from the optimiser so that mask arithmetic on it is not
// turned back into a branch.
inline uint8_t valueBarrier(uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__ volatile("" : "+r"(v));
#endif
  return v;
}

// 0xff if a and b are equal over all `size` bytes, else 0x00; the time
// depends on `size` only.
inline uint8_t ctEqualMask(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t difference = 0;
  for (size_t i = 0; i < size; ++i) {
    difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  difference = valueBarrier(difference);
  // (difference - 1) >> 8 is all ones exactly when difference == 0.
  return static_cast<uint8_t>((static_cast<uint32_t>(difference) - 1) >> 8);
}

// out = mask ? a : b for a mask of 0xff or 0x00, byte by byte.
inline void ctSelect(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t size, uint8_t mask) {
  mask = valueBarrier(mask);
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
  }
}

}  // namespace tolvar::crypto::mlkem
