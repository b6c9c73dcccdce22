#include "tolvar/net/netip.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <cstring>

namespace tolvar::netip {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error parseError(std::string_view what, std::string_view text) {
  return errorf(Errc::invalid, "invalid {}: {}", what, text);
}

// Prefix bits of `bits` that belong to the network when the address is kept
// in its 16-byte form.
int bitsIn16(bool v4, int prefix) { return v4 ? 96 + prefix : prefix; }

}  // namespace

Result<Address> Address::parse(std::string_view text) {
  // inet_pton wants a terminated string; anything this long is not an address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return parseError("IP address", text);
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4{};
    if (inet_pton(AF_INET, buffer, v4.data()) != 1) return parseError("IP address", text);
    return Address::v4(v4);
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, buffer, v6.data()) != 1) return parseError("IP address", text);
  return Address::v6(v6);
}

Address Address::v4(std::array<uint8_t, 4> bytes) {
  Address a;
  std::memcpy(a.bytes_.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes_.data() + 12, bytes.data(), 4);
  a.v4_ = true;
  return a;
}

Address Address::v6(std::array<uint8_t, 16> bytes) {
  Address a;
  a.bytes_ = bytes;
  return a;
}

std::string Address::toString() const {
  char buffer[INET6_ADDRSTRLEN];
  if (v4_) {
    if (!inet_ntop(AF_INET, bytes_.data() + 12, buffer, sizeof buffer)) return {};
  } else if (!inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer)) {
    return {};
  }
  return buffer;
}

bool Network::contains(const Address& address) const noexcept {
  // A v6 address outside the mapped range never matches a v4 network, and the
  // mapped form of a v4 address matches where the plain one does.
  int bits = bitsIn16(base_.isV4(), prefix_);
  const auto& a = address.bytes16();
  const auto& b = base_.bytes16();
  int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string Network::toString() const { return base_.toString() + "/" + std::to_string(prefix_); }

Result<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return parseError("CIDR address", text);
  auto address = Address::parse(text.substr(0, slash));
  if (!address.ok()) return parseError("CIDR address", text);
  auto digits = text.substr(slash + 1);
  int prefix = -1;
  // Decimal digits only: no sign, no leading zero, no trailing text.
  bool wellFormed = !digits.empty() && digits.size() <= 3 && (digits.size() == 1 || digits[0] != '0');
  if (wellFormed) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    wellFormed = ec == std::errc() && end == digits.data() + digits.size();
  }
  int maxBits = address->isV4() ? 32 : 128;
  if (!wellFormed || prefix < 0 || prefix > maxBits) return parseError("CIDR address", text);

  Prefix out;
  out.address = *address;
  auto bytes = address->bytes16();
  int bits = bitsIn16(address->isV4(), prefix);
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xff << (8 - keep)));
  }
  if (address->isV4()) {
    out.network.base_ = Address::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  } else {
    out.network.base_ = Address::v6(bytes);
  }
  out.network.prefix_ = prefix;
  return out;
}

}  // namespace tolvar::netip
