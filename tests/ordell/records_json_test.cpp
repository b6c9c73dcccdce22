// Decoding of the API server's records and the query form, on their own.

#include <gtest/gtest.h>

#include <random>

#include "tolvar/ordell/records_json.h"
#include "tolvar/ordell/request_url.h"

namespace tolvar::ordell {
namespace {

// Keys match by exact case, so "ID":"upper" does not overwrite the "a" read from "id". The null
// name leaves the field at its empty default, and the unlisted "extra" is skipped with everything
// nested in it.
TEST(RecordsJson, ListedKeysOnlyAndNullCountsAsMissing) {
  auto config = decodeAnchorConfig(
      R"({"id":"a","ID":"upper","name":null,"kelm_port":8883,"extra":{"deep":[1,2,3]},"key_pem":"k"})");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->ID, "a");
  EXPECT_EQ(config->Name, "");
  EXPECT_EQ(config->KelmPort, 8883);
  EXPECT_EQ(config->KeyPEM, "k");

  // A bare null document decodes to a record of defaults, while a document or a field of the wrong
  // JSON type is an error.
  auto lease = decodeIPlease("null");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->CIDR, "");
  EXPECT_FALSE(decodeSession(R"("text")").ok());
  EXPECT_FALSE(decodeSession(R"({"signature":true})").ok());
  EXPECT_EQ(decodeLocalNetworks("[]")->size(), 0u);
  EXPECT_FALSE(decodeLocalNetworks(R"({"subnet":"10.0.0.0/8"})").ok());
}

TEST(RecordsJson, FlatBodiesAreValidJsonWhateverTheTexts) {
  // The pairs go in as b, a and come out as a, b: the output is ordered by key, not by insertion.
  EXPECT_EQ(encodeFlatObject({{"b", "2"}, {"a", "quote\" back\\ nl\n"}}),
            R"({"a":"quote\" back\\ nl\n","b":"2"})");
  // Each invalid UTF-8 byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two
  // replacement characters.
  EXPECT_EQ(encodeFlatObject({{"k", std::string("\xff\xfe", 2)}}), "{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(RecordsJson, MangledInputNeverCrashes) {
  const std::string valid =
      R"({"id":"a","created_at":"2026-01-01T00:00:00Z","kelm_port":8883,"tag":null,"x":[{"y":1.5e300}]})";
  // The fixed seed repeats the same mangled texts on every run, so a crash can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 1500; ++round) {
    std::string text = valid;
    int edits = 1 + static_cast<int>(random() % 6);
    // Erasing can empty the text, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random()); break;
        case 1: text.erase(at, 1 + random() % 4); break;
        default: text.insert(at, 1, "{}[]\",:0\\"[random() % 10]); break;
      }
    }
    (void)decodeAnchorConfig(text);
    (void)decodeLocalNetworks("[" + text + "]");
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(decodeLocalNetworks(deep).ok());
  // The brackets balance, 1 + 100000 opened and 100001 closed, so this refusal cannot come from a
  // missing bracket as the one above can.
  EXPECT_FALSE(decodeLocalNetworks("[" + deep + std::string(100001, ']')).ok());  // deep but well-formed
}

TEST(QueryForm, ParsesAndEncodesLikeAFormDecoder) {
  auto values = parseQuery("b=2&a=1&a=x+y&c=%41%2f&bad=%zz&semi=1;2&&=empty&novalue");
  EXPECT_EQ(values["a"], (std::vector<std::string>{"1", "x y"}));
  EXPECT_EQ(values["c"], std::vector<std::string>{"A/"});
  EXPECT_EQ(values[""], std::vector<std::string>{"empty"});
  EXPECT_EQ(values["novalue"], std::vector<std::string>{""});
  EXPECT_EQ(values.count("bad"), 0u);
  EXPECT_EQ(values.count("semi"), 0u);
  // Keys are sorted, the values of one key keep their order, a space becomes + and ~-._ stay
  // unescaped.
  EXPECT_EQ(encodeQuery({{"z", {"1"}}, {"a b", {"x&y=z", "~-._"}}}), "a+b=x%26y%3Dz&a+b=~-._&z=1");
  EXPECT_EQ(queryEscape("\xc3\xa9/ ?"), "%C3%A9%2F+%3F");
}

}  // namespace
}  // namespace tolvar::ordell
