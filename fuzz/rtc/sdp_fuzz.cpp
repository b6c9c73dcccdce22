// SDP and its JSON wrapper as they arrive from a peer.
#include <cstdint>
#include <string_view>

#include "tolvar/rtc/sdp.h"
#include "tolvar/rtc/session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tolvar::rtc::parseSdp(text);
  if (parsed.ok()) {
    // What we parse, we can build again, and it parses the same way.
    auto again = tolvar::rtc::parseSdp(tolvar::rtc::buildSdp(*parsed, 1));
    if (!again.ok() || again->fingerprint != parsed->fingerprint || again->iceUfrag != parsed->iceUfrag) {
      __builtin_trap();
    }
  }
  auto description = tolvar::rtc::SessionDescription::fromJson(text);
  if (description.ok()) (void)tolvar::rtc::parseSdp(description->sdp);
  return 0;
}
