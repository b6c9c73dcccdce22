/*
 * Tests encrypt and decrypt as a pair and decrypt alone against fixed vectors. The sealed form
 * they rely on is a 12-byte nonce, then the ciphertext, then a 16-byte tag, in one buffer. Further
 * tests cover the error texts for bad keys and inputs, the fresh nonce of each call, and the
 * detection of a change at any position.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolvar/crypto/aes_gcm.h"

namespace tolvar::crypto {
namespace {

// Turns each pair of digits into one byte, so "58e2" gives 0x58, 0xe2. The text needs an even
// number of digits, because the halved length rounds down.
Bytes hex(std::string_view text) {
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}

const Bytes kKey256(32, 0x42);

TEST(AesGcm, EmptyPlaintextSealsToNoncePlusTagAndOpensToEmpty) {
  auto sealed = encrypt({}, kKey256);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // 12 bytes of nonce and 16 of tag, with no ciphertext between them.
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = decrypt(*sealed, kKey256);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, RoundTripsUnderEveryKeyLength) {
  const Bytes plaintext(1500, 0x5a);
  for (size_t keyLength : {16u, 24u, 32u}) {
    const Bytes key(keyLength, 0x07);
    auto sealed = encrypt(plaintext, key);
    ASSERT_TRUE(sealed) << keyLength;
    // GCM does not pad, so the 1500 bytes grow by the nonce and tag alone.
    EXPECT_EQ(sealed->size(), plaintext.size() + kGcmOverhead);
    auto opened = decrypt(*sealed, key);
    ASSERT_TRUE(opened) << keyLength;
    EXPECT_EQ(*opened, plaintext);
  }
}

// McGrew and Viega's GCM test cases 1/2, 7/8 and 13/14: all-zero key and
// nonce, an empty and a 16-byte zero plaintext. The nonce travels in front.
TEST(AesGcm, OpensPublishedTestVectors) {
  const struct {
    size_t keyLength;
    Bytes plaintext;
    const char* ciphertextAndTag;
  } cases[] = {
      {16, {}, "58e2fccefa7e3061367f1d57a4e7455a"},
      {16, Bytes(16), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {24, {}, "cd33b28ac773f74ba00ed1f312572435"},
      {24, Bytes(16), "98e7247c07f0fe411c267e4384b0f6002ff58d80033927ab8ef4d4587514f0fb"},
      {32, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {32, Bytes(16), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    // encrypt takes no nonce from its caller, so a vector with a fixed nonce can be checked
    // through decrypt only.
    Bytes sealed(kGcmNonceSize, 0);
    const Bytes body = hex(c.ciphertextAndTag);
    sealed.insert(sealed.end(), body.begin(), body.end());
    auto opened = decrypt(sealed, Bytes(c.keyLength, 0));
    ASSERT_TRUE(opened) << c.ciphertextAndTag;
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(AesGcm, RejectsBadInputWithItsText) {
  const std::string authFailed = "failed to decrypt: message authentication failed";
  const Bytes key20(20, 1);
  auto sealed = encrypt(Bytes{1, 2, 3}, kKey256);
  ASSERT_TRUE(sealed);
  // The length rows mark the border between the two input errors. Eleven bytes cannot hold a nonce
  // and are too short; from 12 bytes on, even where a whole tag cannot fit, the answer is an
  // authentication failure. The sealed sample has 3 + 28 = 31 bytes, so the row of 31 zeros has a
  // valid length and fails on its content alone.
  const struct {
    const char* what;
    Bytes input;
    Bytes key;
    std::string error;
  } cases[] = {
      {"20-byte key", *sealed, key20, "invalid key length: must be 16, 24, or 32 bytes"},
      {"empty key", *sealed, {}, "invalid key length: must be 16, 24, or 32 bytes"},
      {"empty input", {}, kKey256, "ciphertext too short"},
      {"11 bytes", Bytes(11), kKey256, "ciphertext too short"},
      {"nonce only", Bytes(12), kKey256, authFailed},
      {"nonce and 15 bytes", Bytes(27), kKey256, authFailed},
      {"zeros of a full length", Bytes(31), kKey256, authFailed},
      {"wrong key", *sealed, Bytes(32, 0x43), authFailed},
      {"truncated tag", Bytes(sealed->begin(), sealed->end() - 1), kKey256, authFailed},
  };
  for (const auto& c : cases) {
    auto opened = decrypt(c.input, c.key);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().text(), c.error) << c.what;
  }
  // encrypt refuses a bad key length with the same text as decrypt.
  auto refused = encrypt(Bytes{1}, key20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid key length: must be 16, 24, or 32 bytes");
}

TEST(AesGcm, SealsTheSamePlaintextDifferentlyEachTime) {
  const Bytes plaintext{'s', 'a', 'm', 'e'};
  auto first = encrypt(plaintext, kKey256);
  auto second = encrypt(plaintext, kKey256);
  ASSERT_TRUE(first && second);
  // The nonces are compared on their own because GCM loses its protection when a nonce repeats
  // under one key.
  EXPECT_NE(Bytes(first->begin(), first->begin() + kGcmNonceSize),
            Bytes(second->begin(), second->begin() + kGcmNonceSize));
  EXPECT_NE(*first, *second);
}

TEST(AesGcm, EveryFlippedBitInNonceCiphertextOrTagFailsAuthentication) {
  auto sealed = encrypt(Bytes{'p', 'a', 'c', 'k', 'e', 't'}, kKey256);
  ASSERT_TRUE(sealed);
  // The sealed packet has 6 + 28 = 34 bytes, hence 272 rounds. Bit 100, for example, is bit 4 of
  // byte 12, the first ciphertext byte after the nonce.
  for (size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    // Each round starts from a fresh copy, so exactly one bit differs from the sealed original.
    Bytes tampered = *sealed;
    tampered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto opened = decrypt(tampered, kKey256);
    ASSERT_FALSE(opened) << "bit " << bit;
    EXPECT_EQ(opened.error().text(), "failed to decrypt: message authentication failed");
  }
}

}  // namespace
}  // namespace tolvar::crypto
