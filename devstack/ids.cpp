/*
 * Produces random identifiers and tokens, SHA-256 digests and timestamps as text. Random values
 * and digests share one hex encoder, so their letters are lower case, which is also the only case
 * the UUID check accepts.
 */
#include "devstack/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace tolvar::devstack {
namespace {

template <size_t N>
std::array<uint8_t, N> randomBytes() {
  std::array<uint8_t, N> bytes{};
  // Without randomness no identifier or token is safe to hand out.
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) std::abort();
  return bytes;
}

// The high half of each byte comes first, so 0x4b becomes "4b".
std::string hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

std::string newUuid() {
  auto b = randomBytes<16>();
  // Sets the version to 4 and, on the next line, the variant to binary 10, as UUID v4 requires. A
  // random 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf; the other 122 bits stay
  // random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string newToken() {
  auto b = randomBytes<32>();
  return hex(b.data(), b.size());
}

std::string sha256Hex(std::string_view text) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex(digest.data(), length);
}

// Wall-clock time, which can step backwards when the system clock is set.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Always in UTC: 1500 gives "1970-01-01T00:00:01.500Z".
std::string rfc3339(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// Checks only length, dashes and digits, not the version or variant bits. Upper-case digits are
// rejected.
bool looksLikeUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tolvar::devstack
