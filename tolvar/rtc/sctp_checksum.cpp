/*
 * Fills in the CRC32c of an outgoing SCTP packet in place, with the CPU's crc32 instruction where
 * a runtime check finds it and with usrsctp's function otherwise.
 */
#include "tolvar/rtc/sctp_checksum.h"

#include <cstdint>
#include <cstring>

#include <usrsctp.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define TOLVAR_CRC32C_SSE42 1
#endif

namespace tolvar::rtc {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChecksumOffset = 8;

#ifdef TOLVAR_CRC32C_SSE42
// Gives the same field value as usrsctp's table on this little-endian CPU.
__attribute__((target("sse4.2"))) uint32_t hardwareCrc32c(const unsigned char* data, size_t length) {
  // The CRC starts as all ones and is inverted at the end. Eight bytes go in per step, then the
  // rest singly: 1203 bytes take 150 steps and 3 single bytes.
  uint64_t crc = 0xffffffffu;
  for (; length >= 8; data += 8, length -= 8) {
    uint64_t word;
    std::memcpy(&word, data, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto narrow = static_cast<uint32_t>(crc);
  for (; length > 0; ++data, --length) narrow = _mm_crc32_u8(narrow, *data);
  return ~narrow;
}

bool hasSse42() {
  static const bool supported = __builtin_cpu_supports("sse4.2");
  return supported;
}
#endif

uint32_t crc32c(unsigned char* data, size_t length) {  // usrsctp takes no const
#ifdef TOLVAR_CRC32C_SSE42
  if (hasSse42()) return hardwareCrc32c(data, length);
#endif
  return usrsctp_crc32c(data, length);
}

}  // namespace

void writeSctpChecksum(std::span<std::byte> packet) {
  if (packet.size() < kCommonHeader) return;
  // The CRC covers the whole packet including its own field, so stale bytes there would change the
  // result.
  std::memset(packet.data() + kChecksumOffset, 0, sizeof(uint32_t));
  uint32_t checksum = crc32c(reinterpret_cast<unsigned char*>(packet.data()), packet.size());
  std::memcpy(packet.data() + kChecksumOffset, &checksum, sizeof checksum);
}

}  // namespace tolvar::rtc
