#pragma once

// The probe's test messages: message i of S bytes is the low bytes of a
// 32-bit xorshift (13, 17, 5) seeded with ((i + 1) * 0x9E3779B1) | 1, one
// step per byte, with the first 4 bytes then replaced by i (big-endian).
// Both ends can rebuild any message from its index.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvar::probe {

inline void fillMessage(uint32_t index, std::span<std::byte> out) {
  uint32_t x = ((index + 1u) * 0x9E3779B1u) | 1u;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = std::byte(x & 0xff);
  }
  for (size_t k = 0; k < 4 && k < out.size(); ++k) out[k] = std::byte((index >> (24 - 8 * k)) & 0xff);
}

}  // namespace tolvar::probe
