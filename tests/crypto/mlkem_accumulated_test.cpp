// The "accumulated" test of C2SP/CCTV: N rounds of key generation,
// encapsulation and decapsulation (of the honest ciphertext and of a random
// one) from a SHAKE128 stream, all outputs hashed into one SHAKE128 digest.
// Built twice: N = 100 in every run, N = 10 000 as a long test.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kat_support.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"
#include "tolvar/crypto/openssl_util.h"

namespace tolvar::crypto::mlkem1024 {
namespace {

constexpr size_t kDrawPerRound = 3 * kSeedSize + kCiphertextSize;

std::string expectedHash(int rounds) {
  const auto file = testing::readJson("cctv_mlkem1024_accumulated.json");
  for (const auto& entry : file.at("expected")) {
    if (entry.at("iterations").get<int>() == rounds) {
      return entry.at("hashHex").get<std::string>();
    }
  }
  return "";
}

std::string accumulatedHash(int rounds) {
  // OpenSSL 3.0 squeezes an XOF once, so the whole input stream is drawn up front.
  std::vector<uint8_t> stream(kDrawPerRound * static_cast<size_t>(rounds));
  MdCtxPtr source(EVP_MD_CTX_new());
  MdCtxPtr accumulator(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestInit_ex2(source.get(), EVP_shake128(), nullptr), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(source.get(), stream.data(), stream.size()), 1);
  EXPECT_EQ(EVP_DigestInit_ex2(accumulator.get(), EVP_shake128(), nullptr), 1);

  const uint8_t* next = stream.data();
  auto draw = [&next](size_t size) {
    std::span<const uint8_t> bytes(next, size);
    next += size;
    return bytes;
  };
  auto absorb = [&accumulator](std::span<const uint8_t> bytes) {
    EVP_DigestUpdate(accumulator.get(), bytes.data(), bytes.size());
  };
  for (int round = 0; round < rounds; ++round) {
    Seed d, z, m;
    std::ranges::copy(draw(kSeedSize), d.begin());
    std::ranges::copy(draw(kSeedSize), z.begin());
    std::ranges::copy(draw(kSeedSize), m.begin());
    const auto randomCiphertext = draw(kCiphertextSize);

    auto pair = KeyGen_internal(d, z);
    if (!pair) return "keygen failed: " + pair.error().text();
    auto encapsulation = Encaps_internal(pair->encapsulationKey, m);
    if (!encapsulation) return "encaps failed: " + encapsulation.error().text();
    auto secret = decapsulate(pair->decapsulationKey, encapsulation->ciphertext);
    auto rejected = decapsulate(pair->decapsulationKey, randomCiphertext);
    if (!secret || !rejected) return "decaps failed";
    if (!std::ranges::equal(secret->bytes(), encapsulation->sharedSecret.bytes())) {
      return "round " + std::to_string(round) + ": decapsulation disagrees with encapsulation";
    }
    absorb(pair->encapsulationKey);
    absorb(pair->decapsulationKey.bytes());
    absorb(encapsulation->ciphertext);
    absorb(encapsulation->sharedSecret.bytes());
    absorb(rejected->bytes());
  }
  std::array<uint8_t, 32> digest;
  EXPECT_EQ(EVP_DigestFinalXOF(accumulator.get(), digest.data(), digest.size()), 1);
  return testing::toHex(digest);
}

#ifdef TOLVAR_MLKEM_LONG_TESTS
TEST(MlKem1024Accumulated, accumulated_10000) { EXPECT_EQ(accumulatedHash(10000), expectedHash(10000)); }
#else
TEST(MlKem1024Accumulated, accumulated_100) { EXPECT_EQ(accumulatedHash(100), expectedHash(100)); }
#endif

}  // namespace
}  // namespace tolvar::crypto::mlkem1024
