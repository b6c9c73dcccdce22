#pragma once

// SCTP's CRC32c (RFC 9260 appendix B) for packets carried over DTLS.
// usrsctp computes it with a byte table; the CPU's crc32 instruction is about
// ten times faster, so usrsctp is told that the checksum is offloaded and the
// output path fills it in here. Browsers check it, so every packet we send
// carries a correct one. Received packets are not checked: DTLS has already
// authenticated every byte of them (RFC 9653 makes the same argument).

#include <cstddef>
#include <span>

namespace tolvar::rtc {

// Computes the checksum of an SCTP packet and writes it into its checksum
// field (bytes 8 to 11), which is taken as zero. Leaves a buffer shorter
// than the 12-byte common header alone.
void writeSctpChecksum(std::span<std::byte> packet);

}  // namespace tolvar::rtc
