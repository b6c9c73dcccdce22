#pragma once

// The Data Channel Establishment Protocol (RFC 8832) and the payload
// protocol identifiers of RFC 8831 section 8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum class DcepType : uint8_t { Ack = 0x02, Open = 0x03 };

// RFC 8832 section 5.1. Channel types: 0x00 reliable ordered, 0x80 unordered,
// 0x01/0x81 partial reliable by retransmissions, 0x02/0x82 by time.
struct DcepOpen {
  uint8_t channelType = 0x00;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;
};

std::vector<std::byte> encodeDcepOpen(const DcepOpen& open);
std::vector<std::byte> encodeDcepAck();

// The message type of a DCEP message, or an error for an empty one.
Result<DcepType> dcepMessageType(std::span<const std::byte> message);
Result<DcepOpen> decodeDcepOpen(std::span<const std::byte> message);

}  // namespace tolvar::rtc
