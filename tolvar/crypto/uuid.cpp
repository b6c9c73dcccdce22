/*
 * Turns sixteen random bytes into UUID text, and checks text for that shape alone, accepting any
 * version or variant digit.
 */
#include "tolvar/crypto/uuid.h"

#include <array>

#include "tolvar/crypto/random.h"

namespace tolvar::crypto {

Result<std::string> uuidV4() {
  std::array<uint8_t, 16> bytes{};
  if (auto s = randomBytes(bytes); !s) return std::move(s).error();
  // Keeps the low four random bits: 0xa7 becomes 0x47, so the third group starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

bool isUuidText(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvar::crypto
