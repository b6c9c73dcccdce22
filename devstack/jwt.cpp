/*
 * Signs and checks JSON Web Tokens with HMAC-SHA256, using its own unpadded base64url coder.
 * Signing encodes header and claims, joins them with a dot and appends the MAC of that text.
 * Verification goes the other way and hands out claims only after structure, algorithm, signature
 * and expiry have all passed. Failures are returned as errors, with expiry carrying a different
 * code from a malformed or forged token.
 */
#include "devstack/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tolvar::devstack {
namespace {

using nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Tokens travel in headers; anything longer is not ours.
constexpr size_t kMaxTokenBytes = 8192;

// The inverse of kAlphabet; -1 marks a foreign character, which includes the padding sign "=".
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &length);
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

Error malformed(std::string_view why) { return Error("invalid JWT: " + std::string(why), Errc::invalid); }

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // Old bits shifted out at the top do no harm, as at most 12 low bits are still in use.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  // One or two last bytes leave 2 or 4 bits, which are filled up with zeros on the right. "A"
  // (0x41) becomes "QQ".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return malformed("bad base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = sextet(c);
    if (value < 0) return malformed("bad base64 character");
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return malformed("bad base64 padding bits");
  return out;
}

std::string JwtCodec::sign(const json& claims) const {
  static const std::string kHeader = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signingInput = kHeader + "." + base64UrlEncode(claims.dump());
  return signingInput + "." + base64UrlEncode(hmacSha256(secret_, signingInput));
}

// `nowSeconds` is in seconds, like the exp claim, not in milliseconds.
Result<json> JwtCodec::verify(std::string_view token, int64_t nowSeconds) const {
  if (token.empty() || token.size() > kMaxTokenBytes) return malformed("bad length");
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return malformed("not three segments");
  }
  auto headerText = base64UrlDecode(token.substr(0, first));
  if (!headerText.ok()) return headerText.error();
  json header = json::parse(*headerText, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return malformed("header is not a JSON object");
  auto alg = header.find("alg");
  // The algorithm is fixed here and not chosen by the token, so a header naming "none" or another
  // method is refused.
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
    return malformed("signing method must be HS256");
  }
  auto signature = base64UrlDecode(token.substr(second + 1));
  if (!signature.ok()) return signature.error();
  // The MAC covers the first two segments exactly as received; encoding the parsed JSON again
  // could give different text.
  std::string expected = hmacSha256(secret_, token.substr(0, second));
  // The sizes must match first, because CRYPTO_memcmp reads the full length from both sides. Its
  // running time does not depend on where the bytes differ.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return malformed("signature is invalid");
  }
  // The claims are parsed only now, after the signature has matched.
  auto payloadText = base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payloadText.ok()) return payloadText.error();
  json claims = json::parse(*payloadText, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return malformed("claims are not a JSON object");
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return malformed("missing exp claim");
  // A token is already expired in the second named by exp: with exp 100 it passes at 99 and fails
  // at 100.
  if (exp->get<double>() <= static_cast<double>(nowSeconds)) return Error("token is expired", Errc::timeout);
  return claims;
}

std::string anonKey(const JwtCodec& codec) {
  // Fixed times keep the key identical on every machine with the same secret.
  return codec.sign(
      {{"iss", "supabase"}, {"ref", "tolvar-devstack-local"}, {"role", "anon"}, {"iat", 1765800000}, {"exp", 2081376000}});
}

}  // namespace tolvar::devstack
