#pragma once

// The datagrams found in what one socket read returned. With receive
// coalescing on (see enableDatagramCoalescing), the kernel hands over a
// train of datagrams of one flow as one read, and a shorter datagram ends
// the train: typically a STUN consent check behind a burst of DTLS. libnice
// reads the socket without asking for the segment size, so the boundaries
// are found again from the messages themselves: DTLS records and STUN
// messages both carry their lengths.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvar::rtc {

enum class ReadPiece { Dtls, Stun };

namespace coalesced_read_detail {

constexpr size_t kDtlsHeader = 13;  // type, version, epoch, sequence number, length
constexpr size_t kStunHeader = 20;  // type, length, magic cookie, transaction id
constexpr uint32_t kStunMagicCookie = 0x2112A442;

inline size_t byteAt(std::span<const std::byte> bytes, size_t at) { return std::to_integer<size_t>(bytes[at]); }

// The size of the whole DTLS record at `at`, or 0 when none lies there.
inline size_t dtlsRecordAt(std::span<const std::byte> bytes, size_t at) {
  if (bytes.size() - at < kDtlsHeader) return 0;
  const size_t type = byteAt(bytes, at);
  const size_t length = byteAt(bytes, at + 11) << 8 | byteAt(bytes, at + 12);
  // RFC 7983: 20 to 63 are DTLS.
  if (type < 20 || type > 63 || bytes.size() - at - kDtlsHeader < length) return 0;
  return kDtlsHeader + length;
}

// The size of the whole STUN message at `at`, or 0 when none lies there.
inline size_t stunMessageAt(std::span<const std::byte> bytes, size_t at) {
  if (bytes.size() - at < kStunHeader) return 0;
  // RFC 7983: 0 to 3 are STUN; RFC 5389: the magic cookie, and a length
  // that counts whole 4-byte attributes after the header.
  if (byteAt(bytes, at) > 3) return 0;
  uint32_t cookie = 0;
  for (size_t i = 4; i < 8; ++i) cookie = cookie << 8 | static_cast<uint32_t>(byteAt(bytes, at + i));
  if (cookie != kStunMagicCookie) return 0;
  const size_t length = byteAt(bytes, at + 2) << 8 | byteAt(bytes, at + 3);
  if (length % 4 != 0 || bytes.size() - at - kStunHeader < length) return 0;
  return kStunHeader + length;
}

}  // namespace coalesced_read_detail

// Calls `piece(kind, bytes)` for each whole DTLS record and whole STUN
// message from the start of `read` on, in order: one datagram may hold
// several records, and a coalesced read several datagrams. A read that does
// not begin with either is passed whole as DTLS, so that the DTLS layer
// drops it as it drops any stray datagram; from the first bytes that are
// neither (a record cut short, garbage) to the end, nothing is passed.
template <typename Piece>
void forEachReadPiece(std::span<const std::byte> read, Piece&& piece) {
  using namespace coalesced_read_detail;
  size_t at = 0;
  while (at < read.size()) {
    if (size_t size = dtlsRecordAt(read, at); size != 0) {
      piece(ReadPiece::Dtls, read.subspan(at, size));
      at += size;
    } else if (size = stunMessageAt(read, at); size != 0) {
      piece(ReadPiece::Stun, read.subspan(at, size));
      at += size;
    } else {
      if (at == 0) piece(ReadPiece::Dtls, read);
      return;
    }
  }
}

}  // namespace tolvar::rtc
