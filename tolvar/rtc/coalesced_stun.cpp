/*
 * Sorts a STUN message by its header and builds the reply to a binding request that the ICE agent
 * did not get to see. The request is classified, copied, validated against the local username and
 * password, checked for a role conflict and then answered through the STUN library. The copy, the
 * library's messages and the caller's context have to stay in place together until the reply is
 * built, since they refer to one another by pointer.
 */
#include "tolvar/rtc/coalesced_stun.h"

#include <cstdint>
#include <cstring>

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

namespace tolvar::rtc {

namespace {

// Whether `username` is "<local ufrag>:<anything>", as the agent's own check
// has it: the remote half is the peer's to choose.
bool localUsername(const std::string& ufrag, const uint8_t* username, uint16_t length) {
  // The strict comparison also keeps the last read in range: with ufrag "abcd", a 4-byte username
  // fails here before username[4] is read, while "abcd:wxyz" passes on its first five bytes.
  return length > ufrag.size() && std::memcmp(username, ufrag.data(), ufrag.size()) == 0 &&
         username[ufrag.size()] == ':';
}

// Called by the library during validation to look up the key for a username. The password is
// handed over as a pointer into the context's string, so the context must outlive the library's
// use of it.
bool validateWithLocalPassword(StunAgent*, StunMessage*, uint8_t* username, uint16_t length, uint8_t** password,
                               size_t* passwordLength, void* data) {
  auto* context = static_cast<const StunAnswerContext*>(data);
  if (!localUsername(context->localUfrag, username, length)) return false;
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(context->localPassword.data()));
  *passwordLength = context->localPassword.size();
  return true;
}

const char* describe(StunValidationStatus status) {
  switch (status) {
    case STUN_VALIDATION_SUCCESS: return "valid";
    case STUN_VALIDATION_NOT_STUN:
    case STUN_VALIDATION_INCOMPLETE_STUN: return "not a whole STUN message";
    case STUN_VALIDATION_BAD_REQUEST: return "no cookie or fingerprint";
    case STUN_VALIDATION_UNAUTHORIZED_BAD_REQUEST: return "no credentials";
    case STUN_VALIDATION_UNAUTHORIZED: return "wrong credentials";
    case STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE:
    case STUN_VALIDATION_UNKNOWN_ATTRIBUTE: return "unknown required attribute";
    default: return "invalid";
  }
}

}  // namespace

StunKind stunKind(std::span<const std::byte> message) {
  // Shorter than a STUN header, so not classified; this also keeps the two reads below in range.
  if (message.size() < 20) return StunKind::Other;
  // RFC 5389: the class bits sit at 0x0100 and 0x0010 of the type.
  const unsigned type = std::to_integer<unsigned>(message[0]) << 8 | std::to_integer<unsigned>(message[1]);
  // The class bits split the method into three groups, which the shifts close up again. Type
  // 0x0101 gives method 1 and class 2, a success response; 0x0011 gives method 1 and class 1, an
  // indication.
  const unsigned method = (type & 0x000f) | (type & 0x00e0) >> 1 | (type & 0x3e00) >> 2;
  const unsigned messageClass = (type & 0x0100) >> 7 | (type & 0x0010) >> 4;
  if (method != STUN_BINDING) return StunKind::Other;
  switch (messageClass) {
    case STUN_REQUEST: return StunKind::BindingRequest;
    case STUN_INDICATION: return StunKind::Indication;
    default: return StunKind::Response;  // success or error
  }
}

Result<std::vector<std::byte>> answerBindingRequest(std::span<const std::byte> request,
                                                    const StunAnswerContext& context) {
  if (stunKind(request) != StunKind::BindingRequest) return Error("not a binding request", Errc::invalid);
  // The agent's own settings for RFC 5245 compatibility.
  StunAgent agent;
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  // The library keeps a pointer into the request while it answers.
  std::vector<uint8_t> bytes(request.size());
  std::memcpy(bytes.data(), request.data(), request.size());
  StunMessage received;
  // From here on `received` refers to `bytes`, which must be neither resized nor freed before the
  // reply is made. The callback restores the const that is cast away here.
  auto status = stun_agent_validate(&agent, &received, bytes.data(), bytes.size(), validateWithLocalPassword,
                                    const_cast<StunAnswerContext*>(&context));
  if (status != STUN_VALIDATION_SUCCESS) return errorf("STUN binding request: {}", describe(status));
  uint64_t tieBreaker = 0;
  // Just the presence of the role attributes counts; the tie-breaker is read because the lookup
  // needs somewhere to put it. If both sides claim to be controlling, the request is refused
  // before a reply exists. A request with neither attribute passes.
  const bool peerControlling =
      stun_message_find64(&received, STUN_ATTRIBUTE_ICE_CONTROLLING, &tieBreaker) == STUN_MESSAGE_RETURN_SUCCESS;
  const bool peerControlled =
      stun_message_find64(&received, STUN_ATTRIBUTE_ICE_CONTROLLED, &tieBreaker) == STUN_MESSAGE_RETURN_SUCCESS;
  if ((peerControlling && context.controlling) || (peerControlled && !context.controlling)) {
    return Error("STUN binding request: role conflict", Errc::invalid);
  }
  std::vector<uint8_t> answer(STUN_MAX_MESSAGE_SIZE_IPV6);
  // In: the room in `answer`. Out: the size of the message written, to which the reply is cut
  // below.
  size_t length = answer.size();
  StunMessage response;
  // A copy, because the library takes the role by pointer and may switch it, while the context
  // stays const.
  bool controlling = context.controlling;
  const socklen_t fromLength =
      context.from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : static_cast<socklen_t>(sizeof(sockaddr_in));
  auto built = stun_usage_ice_conncheck_create_reply(&agent, &received, &response, answer.data(), &length,
                                                     &context.from, fromLength, &controlling, 0,
                                                     STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (built != STUN_USAGE_ICE_RETURN_SUCCESS || length == 0) return Error("STUN binding request: no answer");
  std::vector<std::byte> reply(length);
  std::memcpy(reply.data(), answer.data(), length);
  return reply;
}

}  // namespace tolvar::rtc
