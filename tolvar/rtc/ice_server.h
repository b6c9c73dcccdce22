#pragma once

// ICE server URLs (RFC 7064 stun:, RFC 7065 turn:) and their resolution:
// libnice takes IP addresses only.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

struct IceServerUrl {
  bool turn = false;
  std::string host;  // without brackets
  uint16_t port = 3478;
};

// Only UDP relays are supported: "turns:" and "?transport=tcp" are refused.
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

// The first address of `host` (IPv4 preferred); IP literals return at once.
// A lookup that takes longer than `timeout` fails; the lookup thread then
// finishes in the background.
Result<std::string> resolveHost(const std::string& host, std::chrono::milliseconds timeout);

}  // namespace tolvar::rtc
