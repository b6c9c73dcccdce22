#pragma once

// DTLS records found in what one socket read returned.

#include <cstddef>
#include <span>

namespace tolvar::rtc {

// Calls `record` for each whole DTLS record at the start of `bytes`, in
// order: one datagram may hold several records, and a coalesced read
// several datagrams. Bytes that do not begin with a DTLS record are passed
// whole, as one piece, so that the DTLS layer drops them as it drops any
// stray datagram; what follows the last whole record (a STUN message merged
// at the end, a record cut short) is left out.
template <typename Record>
void forEachDtlsRecord(std::span<const std::byte> bytes, Record&& record) {
  constexpr size_t kHeader = 13;  // type, version, epoch, sequence number, length
  auto isRecordAt = [&](size_t at) {
    if (bytes.size() - at < kHeader) return size_t{0};
    const auto type = std::to_integer<unsigned>(bytes[at]);
    const size_t length = std::to_integer<size_t>(bytes[at + 11]) << 8 | std::to_integer<size_t>(bytes[at + 12]);
    // RFC 7983: 20 to 63 are DTLS.
    if (type < 20 || type > 63 || bytes.size() - at - kHeader < length) return size_t{0};
    return kHeader + length;
  };
  if (isRecordAt(0) == 0) {
    if (!bytes.empty()) record(bytes);
    return;
  }
  for (size_t at = 0, size; (size = isRecordAt(at)) != 0; at += size) record(bytes.subspan(at, size));
}

}  // namespace tolvar::rtc
