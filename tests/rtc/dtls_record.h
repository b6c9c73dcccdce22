#pragma once

// A DTLS 1.2 record of `size` bytes (header included) whose payload is
// `fill`, for tests that build reads the way the wire carries them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvar::rtc::testing {

inline std::vector<std::byte> dtlsRecord(size_t size, uint8_t fill, uint8_t type = 23) {
  std::vector<std::byte> record(size, std::byte{fill});
  record[0] = std::byte{type};
  record[1] = std::byte{0xfe};
  record[2] = std::byte{0xfd};
  record[11] = std::byte(static_cast<uint8_t>((size - 13) >> 8));
  record[12] = std::byte(static_cast<uint8_t>(size - 13));
  return record;
}

}  // namespace tolvar::rtc::testing
