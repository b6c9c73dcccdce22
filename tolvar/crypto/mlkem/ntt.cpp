#include "tolvar/crypto/mlkem/ntt.h"

#include "tolvar/crypto/mlkem/field.h"

namespace tolvar::crypto::mlkem {
namespace {

constexpr int bitReverse7(int i) {
  int r = 0;
  for (int bit = 0; bit < 7; ++bit) {
    r = (r << 1) | ((i >> bit) & 1);
  }
  return r;
}

// ζ^brv7(i)·2^16 mod q, centred in (-q/2, q/2): the twiddle factors in the
// order the butterflies consume them. Public constants, computed at compile time.
constexpr std::array<int16_t, 128> makeZetas() {
  std::array<int16_t, 128> zetas{};
  for (int i = 0; i < 128; ++i) {
    int64_t power = 1;
    for (int e = 0; e < bitReverse7(i); ++e) {
      power = power * 17 % kQ;
    }
    int64_t montgomery = (power << 16) % kQ;
    if (montgomery > kQ / 2) {
      montgomery -= kQ;
    }
    zetas[i] = static_cast<int16_t>(montgomery);
  }
  return zetas;
}

constexpr std::array<int16_t, 128> kZetas = makeZetas();

// γ of each degree-one factor in pair order: +ζ and -ζ alternate.
constexpr std::array<int16_t, 128> makePairZetas() {
  std::array<int16_t, 128> pairZetas{};
  for (int pair = 0; pair < 128; ++pair) {
    const int16_t zeta = kZetas[64 + pair / 2];
    pairZetas[pair] = (pair & 1) == 0 ? zeta : static_cast<int16_t>(-zeta);
  }
  return pairZetas;
}

constexpr std::array<int16_t, 128> kPairZetas = makePairZetas();

// 2^32/128 mod q: undoes the factor 128 of the inverse butterflies and leaves
// the result in Montgomery form.
constexpr int16_t kInverseScale = 1441;

// One degree-one product modulo X^2 - zeta.
inline void multiplyPair(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
  r[0] = static_cast<int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

}  // namespace

void ntt(Coefficients& a) {
  int k = 1;
  for (int length = 128; length >= 2; length >>= 1) {
    for (int start = 0; start < kN; start += 2 * length) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + length; ++j) {
        const int16_t t = fqmul(zeta, a[j + length]);
        a[j + length] = static_cast<int16_t>(a[j] - t);
        a[j] = static_cast<int16_t>(a[j] + t);
      }
    }
  }
}

void inverseNttToMontgomery(Coefficients& a) {
  int k = 127;
  for (int length = 2; length <= 128; length <<= 1) {
    for (int start = 0; start < kN; start += 2 * length) {
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + length; ++j) {
        const int16_t t = a[j];
        a[j] = barrettReduce(static_cast<int16_t>(t + a[j + length]));
        a[j + length] = fqmul(zeta, static_cast<int16_t>(a[j + length] - t));
      }
    }
  }
  for (int16_t& c : a) {
    c = fqmul(c, kInverseScale);
  }
}

void baseMultiply(Coefficients& r, const Coefficients& a, const Coefficients& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const int16_t zeta = kZetas[64 + i];
    multiplyPair(&r[4 * i], &a[4 * i], &b[4 * i], zeta);
    multiplyPair(&r[4 * i + 2], &a[4 * i + 2], &b[4 * i + 2], static_cast<int16_t>(-zeta));
  }
}

void innerProduct(Coefficients& r, const std::array<Coefficients, kK>& a, const std::array<Coefficients, kK>& b) {
  // Each of the 128 factors X^2 - γ multiplies (a0 + a1·X)(b0 + b1·X) into
  // (a0·b0 + a1·b1·γ) + (a0·b1 + a1·b0)·X. With b1·γ reduced first, the eight
  // products of a coefficient stay below 8·2^12·(q-1)/2 < q·2^15, within the
  // range of one Montgomery reduction. Plain loops over arrays, so that the
  // compiler can vectorise them.
  std::array<int32_t, kN> sums{};
  for (int j = 0; j < kK; ++j) {
    const Coefficients& x = a[j];
    const Coefficients& y = b[j];
    for (int pair = 0; pair < kN / 2; ++pair) {
      const int32_t yZeta = barrettReduce(fqmul(y[2 * pair + 1], kPairZetas[pair]));
      sums[2 * pair] += int32_t{x[2 * pair]} * y[2 * pair] + int32_t{x[2 * pair + 1]} * yZeta;
      sums[2 * pair + 1] += int32_t{x[2 * pair]} * y[2 * pair + 1] + int32_t{x[2 * pair + 1]} * y[2 * pair];
    }
  }
  for (int i = 0; i < kN; ++i) {
    r[i] = montgomeryReduce(sums[i]);
  }
}

}  // namespace tolvar::crypto::mlkem
