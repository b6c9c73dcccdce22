#pragma once

// The SDP of a data-channel-only session (RFC 8841: SDP for SCTP over DTLS;
// RFC 8839: ICE attributes; RFC 8122: fingerprints; RFC 8842: a=setup).
// Only the first m=application section with UDP/DTLS/SCTP and
// webrtc-datachannel is used; other sections are ignored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

enum class DtlsSetup { ActPass, Active, Passive };

struct SdpSession {
  std::string iceUfrag;
  std::string icePassword;
  std::string fingerprint;  // SHA-256, "AB:CD:..."
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  // RFC 8841 section 6: 64 KiB when the attribute is absent.
  size_t maxMessageSize = 65536;
  std::vector<std::string> candidates;  // "candidate:..." without "a="
  bool endOfCandidates = false;
};

// Bounds for input from a peer.
inline constexpr size_t kMaxSdpSize = 64 * 1024;
inline constexpr size_t kMaxSdpCandidates = 64;

Result<SdpSession> parseSdp(std::string_view sdp);
std::string buildSdp(const SdpSession& session, uint64_t sessionId);

}  // namespace tolvar::rtc
