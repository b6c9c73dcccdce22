// Known answers for ML-KEM-1024 (FIPS 203 final): NIST ACVP v1.1.0.40 and the
// C2SP/CCTV vectors. testdata/mlkem/README.md says where each file comes from.

#include <gtest/gtest.h>

#include "kat_support.h"
#include "tolvar/crypto/mlkem/mlkem1024.h"

namespace tolvar::crypto::mlkem1024 {
namespace {

using testing::fromHex;
using testing::readJson;
using testing::toArray;
using testing::toHex;

std::vector<uint8_t> hexField(const nlohmann::json& test, const char* name) {
  return fromHex(test.at(name).get<std::string>());
}

template <size_t N>
std::string hexOf(std::span<const uint8_t, N> bytes) {
  return toHex(bytes);
}

TEST(MlKem1024Acvp, KeyGenFromSeeds) {
  const auto file = readJson("acvp_mlkem1024_keygen.json");
  for (const auto& test : file.at("tests")) {
    SCOPED_TRACE(test.at("tcId").get<int>());
    auto pair = KeyGen_internal(toArray<32>(hexField(test, "d")), toArray<32>(hexField(test, "z")));
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(toHex(pair->encapsulationKey), toHex(hexField(test, "ek")));
    EXPECT_EQ(hexOf(pair->decapsulationKey.bytes()), toHex(hexField(test, "dk")));
  }
}

TEST(MlKem1024Acvp, EncapsWithMessage) {
  const auto file = readJson("acvp_mlkem1024_encap.json");
  for (const auto& test : file.at("tests")) {
    SCOPED_TRACE(test.at("tcId").get<int>());
    auto encapsulation = Encaps_internal(hexField(test, "ek"), toArray<32>(hexField(test, "m")));
    ASSERT_TRUE(encapsulation) << encapsulation.error().text();
    EXPECT_EQ(toHex(encapsulation->ciphertext), toHex(hexField(test, "c")));
    EXPECT_EQ(hexOf(encapsulation->sharedSecret.bytes()), toHex(hexField(test, "k")));
  }
}

TEST(MlKem1024Acvp, DecapsIncludingImplicitRejection) {
  const auto file = readJson("acvp_mlkem1024_decap.json");
  int rejections = 0;
  for (const auto& test : file.at("tests")) {
    SCOPED_TRACE(test.at("tcId").get<int>());
    auto key = DecapsulationKey::fromBytes(hexField(test, "dk"));
    ASSERT_TRUE(key) << key.error().text();
    auto secret = decapsulate(*key, hexField(test, "c"));
    ASSERT_TRUE(secret) << secret.error().text();
    EXPECT_EQ(hexOf(secret->bytes()), toHex(hexField(test, "k")));
    rejections += test.at("implicitRejection").get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(rejections, 5);
}

TEST(MlKem1024Acvp, EncapsulationKeyCheck) {
  const auto file = readJson("acvp_mlkem1024_ek_check.json");
  for (const auto& test : file.at("tests")) {
    SCOPED_TRACE(test.at("tcId").get<int>());
    const auto ek = hexField(test, "ek");
    const bool expected = test.at("testPassed").get<bool>();
    EXPECT_EQ(checkEncapsulationKey(ek).ok(), expected);
    EXPECT_EQ(encapsulate(ek).ok(), expected);
  }
}

TEST(MlKem1024Acvp, DecapsulationKeyCheck) {
  const auto file = readJson("acvp_mlkem1024_dk_check.json");
  for (const auto& test : file.at("tests")) {
    SCOPED_TRACE(test.at("tcId").get<int>());
    const auto dk = hexField(test, "dk");
    const bool expected = test.at("testPassed").get<bool>();
    EXPECT_EQ(checkDecapsulationKey(dk).ok(), expected);
    auto key = DecapsulationKey::fromBytes(dk);
    ASSERT_EQ(key.ok(), expected);
    if (!expected) {
      EXPECT_EQ(key.error().text(), "invalid decapsulation key: the hash of its encapsulation key does not match");
    }
  }
}

TEST(MlKem1024Cctv, EveryKeyWithACoefficientOfAtLeastQIsRejected) {
  const auto lines = testing::readGzipLines("cctv_mlkem1024_modulus.txt.gz");
  ASSERT_EQ(lines.size(), 1040u);
  const Seed m{};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto ek = fromHex(lines[i]);
    ASSERT_EQ(ek.size(), kEncapsulationKeySize) << "line " << i;
    const auto checked = checkEncapsulationKey(ek);
    ASSERT_FALSE(checked) << "line " << i;
    EXPECT_EQ(checked.error().text(), "invalid encapsulation key: a coefficient is not below q");
    EXPECT_FALSE(Encaps_internal(ek, m)) << "line " << i;
  }
}

// c and the re-encryption c' agree in their first byte (0x00) and differ
// after it: a comparison that stops at a zero byte would accept c.
TEST(MlKem1024Cctv, RejectsCiphertextThatMatchesOnlyUpToAZeroByte) {
  const auto vector = testing::readNamedHex("cctv_mlkem1024_strcmp.txt");
  auto key = DecapsulationKey::fromBytes(vector.at("dk"));
  ASSERT_TRUE(key) << key.error().text();
  auto secret = decapsulate(*key, vector.at("c"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(hexOf(secret->bytes()), toHex(vector.at("K")));
}

// SampleNTT for Â[0][0] needs 579 bytes of SHAKE128 output, more than a
// fixed three- or 576-byte draw provides.
TEST(MlKem1024Cctv, UnluckySampleNeedingMoreThan576XofBytes) {
  const auto v = testing::readNamedHex("cctv_mlkem1024_unlucky.txt");
  auto pair = KeyGen_internal(toArray<32>(v.at("d")), toArray<32>(v.at("z")));
  ASSERT_TRUE(pair);
  EXPECT_EQ(toHex(pair->encapsulationKey), toHex(v.at("ek")));
  EXPECT_EQ(hexOf(pair->decapsulationKey.bytes()), toHex(v.at("dk")));
  auto encapsulation = Encaps_internal(v.at("ek"), toArray<32>(v.at("m")));
  ASSERT_TRUE(encapsulation);
  EXPECT_EQ(toHex(encapsulation->ciphertext), toHex(v.at("c")));
  EXPECT_EQ(hexOf(encapsulation->sharedSecret.bytes()), toHex(v.at("K")));
  auto secret = decapsulate(pair->decapsulationKey, v.at("c"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(hexOf(secret->bytes()), toHex(v.at("K")));
}

// The intermediate-values file derives ek and dk from a draft-style (ρ, σ),
// so only its encapsulation and decapsulation are known answers for FIPS 203 final.
TEST(MlKem1024Cctv, IntermediateFileEncapsAndDecaps) {
  const auto v = testing::readNamedHex("cctv_mlkem1024_intermediate.txt");
  auto encapsulation = Encaps_internal(v.at("ek"), toArray<32>(v.at("m")));
  ASSERT_TRUE(encapsulation);
  EXPECT_EQ(toHex(encapsulation->ciphertext), toHex(v.at("c")));
  EXPECT_EQ(hexOf(encapsulation->sharedSecret.bytes()), toHex(v.at("K")));
  auto key = DecapsulationKey::fromBytes(v.at("dk"));
  ASSERT_TRUE(key) << key.error().text();
  auto secret = decapsulate(*key, v.at("c"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(hexOf(secret->bytes()), toHex(v.at("K")));
}

}  // namespace
}  // namespace tolvar::crypto::mlkem1024
