/*
 * Declares the probe's settings with their defaults, the parser that fills them from the command
 * line and the step that derives the connection's configuration from them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvar/base/result.h"
#include "tolvar/rtc/configuration.h"

namespace tolvar::probe {

struct ProbeOptions {
  bool offer = false;
  bool echo = false;
  // 0 means no sending; parseOptions() then insists on echo, so a parsed result has exactly one of
  // the two.
  uint32_t sendCount = 0;
  size_t size = 1200;
  int timeoutSeconds = 30;
  // DTLS and SCTP's own deadline; a lossy link needs longer than the default.
  int handshakeDeadlineSeconds = 0;  // 0: the connection's default
  bool local = false;
  bool relayOnly = false;
  std::vector<rtc::IceServer> iceServers;
};

Result<ProbeOptions> parseOptions(const std::vector<std::string>& arguments);
rtc::Configuration configurationFor(const ProbeOptions& options);

// Keep it in step with the options parseOptions() accepts.
inline constexpr const char* kUsage =
    "usage: tolvar-rtc-probe (--offer | --answer) (--echo | --send N --size S) [--timeout SEC] [--local]\n"
    "                        [--handshake-deadline SEC] [--stun URL] [--turn URL --user U --pass P] [--relay-only]\n"
    "Signalling is JSON lines on stdin/stdout; logs go to stderr.\n";

}  // namespace tolvar::probe
