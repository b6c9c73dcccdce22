/*
 * Names the enum values as text and converts a session description to and from JSON. Both
 * directions use the same two type names, and the SDP itself passes through as an opaque string,
 * not parsed here.
 */
#include "tolvar/rtc/session_description.h"

#include <nlohmann/json.hpp>

#include "tolvar/rtc/configuration.h"
#include "tolvar/rtc/sdp.h"

namespace tolvar::rtc {

std::string_view toString(SdpType type) noexcept { return type == SdpType::Offer ? "offer" : "answer"; }

std::string_view toString(IceConnectionState state) noexcept {
  switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  // With no default label above, compilers can warn about an enumerator without a case; a value
  // matching none lands here.
  return "unknown";
}

std::string SessionDescription::toJson() const {
  nlohmann::json json{{"type", toString(type)}, {"sdp", sdp}};
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SessionDescription> SessionDescription::fromJson(std::string_view text) {
  // Counts the JSON text, escapes included, before any parsing: 65536 + 1024 = 66560 bytes still
  // pass.
  if (text.size() > kMaxSdpSize + 1024) return Error("session description is too large", Errc::invalid);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Error("session description is not a JSON object", Errc::invalid);
  auto type = json.find("type");
  auto sdp = json.find("sdp");
  // These checks must come first, since get_ref throws on a non-string.
  if (type == json.end() || !type->is_string() || sdp == json.end() || !sdp->is_string()) {
    return Error("session description needs string members \"type\" and \"sdp\"", Errc::invalid);
  }
  SessionDescription description;
  const auto& typeText = type->get_ref<const std::string&>();
  if (typeText == "offer") {
    description.type = SdpType::Offer;
  } else if (typeText == "answer") {
    description.type = SdpType::Answer;
  } else {
    return Error("session description type is neither \"offer\" nor \"answer\"", Errc::invalid);
  }
  description.sdp = sdp->get<std::string>();
  return description;
}

}  // namespace tolvar::rtc
