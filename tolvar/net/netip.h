#pragma once

// IP addresses and networks: parsed from text, printed in canonical form,
// compared with an IPv4 address equal to its IPv4-mapped IPv6 form. A
// general tool below the mesh: the anchor and the development server use it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::netip {

class Address {
 public:
  Address() = default;

  // Dotted IPv4 or IPv6 text (no zone, no brackets).
  static Result<Address> parse(std::string_view text);
  static Address v4(std::array<uint8_t, 4> bytes);
  static Address v6(std::array<uint8_t, 16> bytes);

  bool isV4() const noexcept { return v4_; }
  // The address as 16 bytes, IPv4 in its mapped form (::ffff:a.b.c.d).
  const std::array<uint8_t, 16>& bytes16() const noexcept { return bytes_; }
  // Canonical text: dotted quad for IPv4, RFC 5952 for IPv6.
  std::string toString() const;

  // An IPv4 address equals its IPv4-mapped IPv6 form.
  bool sameAs(const Address& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  bool v4_ = false;
};

class Network {
 public:
  Network() = default;

  // Address with host bits cleared, and the prefix length.
  const Address& address() const noexcept { return base_; }
  int prefixLength() const noexcept { return prefix_; }
  bool contains(const Address& address) const noexcept;
  // "192.168.1.0/24".
  std::string toString() const;

 private:
  friend struct Prefix;
  Address base_;
  int prefix_ = 0;
};

// CIDR text as received: the address part with its host bits, and the network.
struct Prefix {
  Address address;
  Network network;

  // "10.0.0.7/16" or "fd00::7/64".
  static Result<Prefix> parse(std::string_view text);
};

}  // namespace tolvar::netip
