// DCEP messages (RFC 8832) as they arrive on an SCTP stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tolvar/rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> message(reinterpret_cast<const std::byte*>(data), size);
  auto type = tolvar::rtc::dcepMessageType(message);
  if (type.ok() && *type == tolvar::rtc::DcepType::Open) {
    auto open = tolvar::rtc::decodeDcepOpen(message);
    if (open.ok()) {
      auto encoded = tolvar::rtc::encodeDcepOpen(*open);
      // An encoding longer than the message it was decoded from would mean the decoder reported
      // more than the input held; the trap turns that into a crash the fuzzer records.
      if (encoded.size() > message.size()) __builtin_trap();
    }
  }
  return 0;
}
