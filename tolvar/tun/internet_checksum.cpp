#include "tolvar/tun/internet_checksum.h"

namespace tolvar::tun {

uint64_t addChecksumWords(std::span<const uint8_t> bytes, uint64_t sum) noexcept {
  const uint8_t* at = bytes.data();
  size_t left = bytes.size();
  // Four bytes per step: the ones' complement sum does not care how the
  // words are grouped, only that carries are folded back in at the end.
  while (left >= 4) {
    sum += uint64_t{at[0]} << 24 | uint64_t{at[1]} << 16 | uint64_t{at[2]} << 8 | at[3];
    at += 4;
    left -= 4;
  }
  if (left >= 2) {
    sum += uint64_t{at[0]} << 8 | at[1];
    at += 2;
    left -= 2;
  }
  if (left == 1) sum += uint64_t{at[0]} << 8;
  return sum;
}

uint16_t foldChecksum(uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t transportLength) noexcept {
  uint64_t sum = protocol + uint64_t{transportLength};
  if (!packet.empty() && packet[0] >> 4 == 6) {
    if (packet.size() >= 40) sum = addChecksumWords(packet.subspan(8, 32), sum);
  } else if (packet.size() >= 20) {
    sum = addChecksumWords(packet.subspan(12, 8), sum);
  }
  return sum;
}

void writeIpv4HeaderChecksum(std::span<uint8_t> header) noexcept {
  if (header.size() < 20) return;
  header[10] = header[11] = 0;
  const uint16_t checksum = static_cast<uint16_t>(~foldChecksum(addChecksumWords(header)));
  header[10] = static_cast<uint8_t>(checksum >> 8);
  header[11] = static_cast<uint8_t>(checksum);
}

}  // namespace tolvar::tun
