#pragma once

// STUN messages that reached us instead of the ICE agent: the kernel merged
// them into one read with DTLS datagrams (see coalesced_read.h), and the
// agent, which reads its sockets itself and has no way to take a datagram
// back, handed the whole read over as data. A binding request among them is
// answered here exactly as the agent answers it.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::rtc {

enum class StunKind { BindingRequest, Response, Indication, Other };

// What the header of a whole STUN message says it is.
StunKind stunKind(std::span<const std::byte> message);

struct StunAnswerContext {
  std::string localUfrag;
  std::string localPassword;
  bool controlling = false;
  sockaddr_storage from{};  // where the request came from: the answer's XOR-MAPPED-ADDRESS
};

// The binding success response to `request` (RFC 5245 short-term
// credentials: USERNAME "<local ufrag>:<remote ufrag>", MESSAGE-INTEGRITY
// keyed with the local password, FINGERPRINT). An error for a request that
// fails validation, and for one that shows a role conflict: resolving that
// changes the agent's role, which only the agent can do, and it will see
// the peer's next check.
Result<std::vector<std::byte>> answerBindingRequest(std::span<const std::byte> request,
                                                    const StunAnswerContext& context);

}  // namespace tolvar::rtc
