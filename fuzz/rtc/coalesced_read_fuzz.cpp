// A read as the kernel may merge it: split into DTLS records and STUN
// messages, and each STUN message treated as the transport treats it (a
// binding request validated and answered with fixed credentials).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "tolvar/rtc/coalesced_read.h"
#include "tolvar/rtc/coalesced_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvar::rtc;
  static const StunAnswerContext context = [] {
    StunAnswerContext made{"fuzz", "fuzz-password-of-22-ch", false, {}};
    auto* address = reinterpret_cast<sockaddr_in*>(&made.from);
    address->sin_family = AF_INET;
    address->sin_port = htons(40000);
    address->sin_addr.s_addr = htonl(0x0a510002);
    return made;
  }();
  forEachReadPiece(std::span(reinterpret_cast<const std::byte*>(data), size),
                   [&](ReadPiece kind, std::span<const std::byte> piece) {
                     if (kind == ReadPiece::Stun && stunKind(piece) == StunKind::BindingRequest) {
                       (void)answerBindingRequest(piece, context);
                     }
                   });
  return 0;
}
