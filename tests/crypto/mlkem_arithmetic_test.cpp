// The arithmetic under ML-KEM checked against plain definitions: the
// multiply-and-shift Compress against the division it replaces, and
// multiplication through the NTT against schoolbook multiplication in
// Z_q[X]/(X^256 + 1).

#include <gtest/gtest.h>

#include <random>

#include "tolvar/crypto/mlkem/field.h"
#include "tolvar/crypto/mlkem/ntt.h"
#include "tolvar/crypto/mlkem/poly.h"

namespace tolvar::crypto::mlkem {
namespace {

int64_t modQ(int64_t x) { return ((x % kQ) + kQ) % kQ; }

TEST(MlKemArithmetic, CompressMatchesRoundedDivisionForEveryInput) {
  for (int d : {1, 4, 5, 10, 11}) {
    for (uint32_t x = 0; x < kQ; ++x) {
      // round(2^d·x/q) mod 2^d; never a tie because q is odd.
      const uint32_t expected = (((x << d) + kQ / 2) / kQ) % (1u << d);
      ASSERT_EQ(compressCoefficient(static_cast<uint16_t>(x), d), expected) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      const uint32_t expected = (y * kQ + (1u << (d - 1))) >> d;
      ASSERT_EQ(decompressCoefficient(static_cast<uint16_t>(y), d), expected) << "d=" << d << " y=" << y;
    }
  }
}

TEST(MlKemArithmetic, ReductionsStayInTheirRanges) {
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t r = barrettReduce(static_cast<int16_t>(a));
    ASSERT_EQ(modQ(r), modQ(a));
    ASSERT_LE(std::abs(r), (kQ - 1) / 2);
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> wide(-kQ * 32768 + 1, kQ * 32768 - 1);
  for (int i = 0; i < 100000; ++i) {
    const int32_t a = wide(random);
    const int16_t r = montgomeryReduce(a);
    ASSERT_EQ(modQ(int64_t{r} * 65536), modQ(a));
    ASSERT_LT(std::abs(r), kQ);
  }
}

TEST(MlKemArithmetic, NttMultiplicationEqualsSchoolbookNegacyclicProduct) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> coefficient(-(kQ - 1) / 2, (kQ - 1) / 2);
  for (int round = 0; round < 20; ++round) {
    Poly a, b;
    for (int i = 0; i < kN; ++i) {
      a[i] = static_cast<int16_t>(coefficient(random));
      b[i] = static_cast<int16_t>(coefficient(random));
    }
    std::array<int64_t, kN> expected{};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const int64_t product = int64_t{a[i]} * b[j];
        if (i + j < kN) {
          expected[i + j] += product;
        } else {
          expected[i + j - kN] -= product;  // X^256 = -1
        }
      }
    }
    ntt(a);
    reduce(a);
    ntt(b);
    reduce(b);
    Poly r;
    baseMultiply(r, a, b);
    inverseNttToMontgomery(r);
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(modQ(r[i]), modQ(expected[i])) << "round " << round << " coefficient " << i;
    }
  }
}

// The inner product sums eight products per coefficient before reducing:
// at the largest inputs it may see (12-bit key values against reduced
// coefficients) it must neither overflow nor leave Montgomery's range.
TEST(MlKemArithmetic, InnerProductAgreesWithSummedPairProductsAtExtremeInputs) {
  std::mt19937 random(9);
  std::uniform_int_distribution<int> anyReduced(-(kQ - 1) / 2, (kQ - 1) / 2);
  for (int round = 0; round < 4; ++round) {
    PolyVec a, b;
    for (int j = 0; j < kK; ++j) {
      for (int i = 0; i < kN; ++i) {
        a[j][i] = static_cast<int16_t>(round == 0 ? 4095 : anyReduced(random) + (round == 1 ? 2431 : 0));
        b[j][i] = static_cast<int16_t>(round == 0 ? ((i & 1) ? -(kQ - 1) / 2 : (kQ - 1) / 2) : anyReduced(random));
      }
    }
    Poly fused;
    innerProduct(fused, a, b);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(fused[i]), kQ);
    }
    Poly sum{};
    for (int j = 0; j < kK; ++j) {
      Poly product;
      baseMultiply(product, a[j], b[j]);
      for (int i = 0; i < kN; ++i) {
        sum[i] = static_cast<int16_t>(modQ(sum[i] + product[i]));
      }
    }
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(modQ(fused[i]), modQ(sum[i])) << "round " << round << " coefficient " << i;
    }
  }
}

TEST(MlKemArithmetic, ConstantTimeCompareAndSelect) {
  std::array<uint8_t, 1568> a{}, b{};
  a[0] = b[0] = 0;  // equal up to a zero byte, then different, like the strcmp vector
  b[1567] = 1;
  EXPECT_EQ(ctEqualMask(a.data(), a.data(), a.size()), 0xff);
  EXPECT_EQ(ctEqualMask(a.data(), b.data(), b.size()), 0x00);
  const uint8_t x[2] = {1, 2}, y[2] = {3, 4};
  uint8_t out[2];
  ctSelect(out, x, y, 2, 0xff);
  EXPECT_EQ(out[0], 1);
  ctSelect(out, x, y, 2, 0x00);
  EXPECT_EQ(out[1], 4);
}

}  // namespace
}  // namespace tolvar::crypto::mlkem
