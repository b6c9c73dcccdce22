/*
 * Pins deriveDomainKey to a digest computed outside the code, then checks that equal names give
 * equal keys, that different names do not, and that encrypt accepts the result.
 */
#include <gtest/gtest.h>

#include "tolvar/crypto/aes_gcm.h"
#include "tolvar/crypto/domain_key.h"

namespace tolvar::crypto {
namespace {

std::string hex(const DomainKey& key) {
  std::string text;
  for (uint8_t b : key) text += fmt::format("{:02x}", b);
  return text;
}

TEST(DomainKey, IsSha256OfTheDomainTextAndTheSalt) {
  // The expected digest below holds for this one salt, so a build with another salt skips the
  // comparison.
  if (domainSalt() != "58302716") {
    GTEST_SKIP() << "built with a non-default salt";
  }
  // printf 'corp.example58302716' | sha256sum
  auto key = deriveDomainKey("corp.example");
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "092129d56c38d4f50f4126162077066a328c5081d6f989d5ca41fb68eccc7e5e");
}

TEST(DomainKey, SameForEveryAnchorOfADomainAndDistinctAcrossDomains) {
  auto a1 = deriveDomainKey("alpha");
  auto a2 = deriveDomainKey("alpha");
  // Differs from the first name in case only: the text is hashed as given, without folding.
  auto b = deriveDomainKey("Alpha");
  auto empty = deriveDomainKey("");
  ASSERT_TRUE(a1 && a2 && b && empty);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *b);
  EXPECT_NE(*a1, *empty);
  EXPECT_EQ(domainSalt().size(), 8u);
  EXPECT_TRUE(encrypt(Bytes{1}, *a1)) << "the domain key is an AES-256 key";
}

}  // namespace
}  // namespace tolvar::crypto
