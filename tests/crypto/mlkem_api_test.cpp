/*
 * Tests the public ML-KEM-1024 calls from key generation through encapsulation to decapsulation.
 * They check that both ends reach the same secret, that a wrong ciphertext or key still yields a
 * secret but a different one, that wrong lengths are refused with exact texts, and that a
 * moved-from secret is zeroed.
 */
#include <gtest/gtest.h>

#include "tolvar/crypto/mlkem/mlkem1024.h"

namespace tolvar::crypto::mlkem1024 {
namespace {

TEST(MlKem1024, BothEndsAgreeOnAFreshSecret) {
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto encapsulation = encapsulate(pair->encapsulationKey);
  ASSERT_TRUE(encapsulation) << encapsulation.error().text();
  auto secret = decapsulate(pair->decapsulationKey, encapsulation->ciphertext);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::ranges::equal(secret->bytes(), encapsulation->sharedSecret.bytes()));

  auto other = generateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->encapsulationKey, pair->encapsulationKey);
  // Encapsulating again to the same key must draw new randomness and so give another secret.
  auto again = encapsulate(pair->encapsulationKey);
  ASSERT_TRUE(again);
  EXPECT_FALSE(std::ranges::equal(again->sharedSecret.bytes(), encapsulation->sharedSecret.bytes()));
}

// A changed ciphertext or a foreign key pair gives a secret nobody else
// has, the same one every time: no error for the peer to observe.
TEST(MlKem1024, RejectsImplicitlyWithAStableUnrelatedSecret) {
  auto pair = generateKeyPair();
  auto foreign = generateKeyPair();
  ASSERT_TRUE(pair && foreign);
  auto encapsulation = encapsulate(pair->encapsulationKey);
  ASSERT_TRUE(encapsulation);
  Ciphertext tampered = encapsulation->ciphertext;
  // One flipped bit among the 1568 bytes keeps the length valid, so the change reaches
  // decapsulation itself and not the length check.
  tampered[700] ^= 0x10;
  auto first = decapsulate(pair->decapsulationKey, tampered);
  // ML-KEM derives the rejection secret from a secret value in the key and from the ciphertext, so
  // repeating the call must repeat the result.
  auto second = decapsulate(pair->decapsulationKey, tampered);
  auto wrongKey = decapsulate(foreign->decapsulationKey, encapsulation->ciphertext);
  ASSERT_TRUE(first && second && wrongKey);
  EXPECT_TRUE(std::ranges::equal(first->bytes(), second->bytes()));
  EXPECT_FALSE(std::ranges::equal(first->bytes(), encapsulation->sharedSecret.bytes()));
  EXPECT_FALSE(std::ranges::equal(wrongKey->bytes(), encapsulation->sharedSecret.bytes()));
}

TEST(MlKem1024, RejectsInputsOfTheWrongLength) {
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair);
  // One byte below and one above the required 1568, so an off-by-one in the length check would
  // show.
  const std::vector<uint8_t> shortKey(1567), longKey(1569);
  EXPECT_EQ(encapsulate(shortKey).error().text(), "invalid encapsulation key: 1567 bytes, need 1568");
  EXPECT_EQ(checkEncapsulationKey(longKey).error().text(), "invalid encapsulation key: 1569 bytes, need 1568");
  EXPECT_EQ(decapsulate(pair->decapsulationKey, std::vector<uint8_t>(1567)).error().text(),
            "invalid ciphertext: 1567 bytes, need 1568");
  // The required 3168 bytes are 1536 for the inner secret key, 1568 for the encapsulation key, 32
  // for its hash and 32 for the rejection seed.
  EXPECT_EQ(DecapsulationKey::fromBytes(std::vector<uint8_t>(3167)).error().text(),
            "invalid decapsulation key: 3167 bytes, need 3168");
  // The accepting case: the bytes of a freshly generated key pass the check.
  EXPECT_TRUE(checkDecapsulationKey(pair->decapsulationKey.bytes()));
}

TEST(MlKem1024, SecretsAreWipedWhenMovedFrom) {
  SharedSecret secret;
  // A non-zero marker is needed: without it, a zero in the source after the move would not prove
  // that the move wiped it.
  secret.mutableBytes()[0] = 0x5a;
  SharedSecret moved(std::move(secret));
  EXPECT_EQ(moved.bytes()[0], 0x5a);
  EXPECT_EQ(secret.bytes()[0], 0);  // NOLINT(bugprone-use-after-move): the point of the test
}

}  // namespace
}  // namespace tolvar::crypto::mlkem1024
