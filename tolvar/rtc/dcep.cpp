/*
 * Converts data channel open and acknowledge messages to and from their wire bytes. An open
 * message is a 12-byte big-endian header followed by the label and protocol bytes; encoder and
 * decoder each spell out that layout, so a changed offset must change in both. dcepMessageType()
 * looks at the first byte alone, and decodeDcepOpen() checks that byte again, so it does not
 * depend on the other having run. Nothing is kept between calls.
 */
#include "tolvar/rtc/dcep.h"

namespace tolvar::rtc {

namespace {

constexpr size_t kOpenHeader = 12;

void put16(std::vector<std::byte>& out, uint16_t value) {
  out.push_back(std::byte(value >> 8));
  out.push_back(std::byte(value & 0xff));
}

// Big-endian read of up to four bytes: 0x01 0x2c gives 300. There is no bounds check here, so the
// caller must have checked the size first.
uint32_t read(std::span<const std::byte> in, size_t offset, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | std::to_integer<uint32_t>(in[offset + i]);
  return value;
}

}  // namespace

std::vector<std::byte> encodeDcepOpen(const DcepOpen& open) {
  std::vector<std::byte> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(std::byte(DcepType::Open));
  out.push_back(std::byte(open.channelType));
  put16(out, open.priority);
  put16(out, static_cast<uint16_t>(open.reliabilityParameter >> 16));
  put16(out, static_cast<uint16_t>(open.reliabilityParameter & 0xffff));
  // The lengths go before the texts: label "chat" with no protocol gives 00 04 00 00 here and 16
  // bytes in all.
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  for (char c : open.label) out.push_back(std::byte(c));
  for (char c : open.protocol) out.push_back(std::byte(c));
  return out;
}

std::vector<std::byte> encodeDcepAck() { return {std::byte(DcepType::Ack)}; }

Result<DcepType> dcepMessageType(std::span<const std::byte> message) {
  if (message.empty()) return Error("empty DCEP message", Errc::invalid);
  auto type = std::to_integer<uint8_t>(message[0]);
  if (type == uint8_t(DcepType::Ack)) return DcepType::Ack;
  if (type == uint8_t(DcepType::Open)) return DcepType::Open;
  return errorf(Errc::invalid, "unknown DCEP message type {}", type);
}

Result<DcepOpen> decodeDcepOpen(std::span<const std::byte> message) {
  if (message.size() < kOpenHeader || std::to_integer<uint8_t>(message[0]) != uint8_t(DcepType::Open)) {
    return Error("malformed DCEP open message", Errc::invalid);
  }
  DcepOpen open;
  open.channelType = std::to_integer<uint8_t>(message[1]);
  open.priority = static_cast<uint16_t>(read(message, 2, 2));
  open.reliabilityParameter = read(message, 4, 4);
  size_t labelLength = read(message, 8, 2);
  size_t protocolLength = read(message, 10, 2);
  // Both lengths come from the peer, so they are checked before text() reads that far. Bytes
  // beyond the protocol are ignored.
  if (message.size() < kOpenHeader + labelLength + protocolLength) {
    return Error("DCEP open message is shorter than its label and protocol", Errc::invalid);
  }
  auto text = [&](size_t offset, size_t length) {
    return std::string(reinterpret_cast<const char*>(message.data()) + offset, length);
  };
  open.label = text(kOpenHeader, labelLength);
  open.protocol = text(kOpenHeader + labelLength, protocolLength);
  return open;
}

}  // namespace tolvar::rtc
