/*
 * Builds ICE connectivity checks and verifies their answers through one libnice STUN agent. The
 * agent remembers the requests it created, so an answer has to go to the same StunPeer that made
 * the request.
 */
#include "stun_messages.h"

#include <cstring>

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

namespace tolvar::rtc::testing {

struct StunPeer::State {
  StunAgent agent;
};

StunPeer::StunPeer() : state_(std::make_unique<State>()) {
  stun_agent_init(&state_->agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
StunPeer::~StunPeer() = default;

std::vector<std::byte> StunPeer::bindingRequest(const std::string& ufrag, const std::string& password,
                                                bool controlling) {
  const std::string username = ufrag + ":peer";
  std::vector<uint8_t> buffer(1280);
  StunMessage message;
  // The false before the role leaves out USE-CANDIDATE, so the check does not nominate a pair.
  size_t length = stun_usage_ice_conncheck_create(
      &state_->agent, &message, buffer.data(), buffer.size(), reinterpret_cast<const uint8_t*>(username.data()),
      username.size(), reinterpret_cast<const uint8_t*>(password.data()), password.size(), false, controlling,
      0x6e0001ff, 0x1234567890abcdefULL, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  std::vector<std::byte> request(length);
  std::memcpy(request.data(), buffer.data(), length);
  return request;
}

std::optional<sockaddr_storage> StunPeer::checkAnswer(std::span<const std::byte> answer, const std::string& password) {
  // Validation takes a writable buffer and the message keeps pointing into it, so the answer is
  // copied and the copy outlives the parsing below.
  std::vector<uint8_t> bytes(answer.size());
  std::memcpy(bytes.data(), answer.data(), answer.size());
  StunMessage message;
  // The entry without a password ends the list. The first has no user name because STUN answers
  // carry none.
  StunDefaultValidaterData key[] = {
      {nullptr, 0, reinterpret_cast<uint8_t*>(const_cast<char*>(password.data())), password.size()},
      {nullptr, 0, nullptr, 0}};
  auto status =
      stun_agent_validate(&state_->agent, &message, bytes.data(), bytes.size(), stun_agent_default_validater, key);
  // A valid request would also pass validation, so the class is checked too; error responses drop
  // out here.
  if (status != STUN_VALIDATION_SUCCESS || stun_message_get_class(&message) != STUN_RESPONSE) return std::nullopt;
  sockaddr_storage mapped{};
  socklen_t mappedLength = sizeof mapped;
  if (stun_usage_ice_conncheck_process(&message, &mapped, &mappedLength, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
      STUN_USAGE_ICE_RETURN_SUCCESS) {
    return std::nullopt;
  }
  return mapped;
}

}  // namespace tolvar::rtc::testing
