/*
 * Reads and writes session descriptions that carry one WebRTC data-channel section. parseSdp()
 * walks the text line by line, gathers transport attributes separately for the session and the
 * data section, and validates the merged values at the end, because either level may supply them.
 * buildSdp() writes the same structure back as text and does no validation of its own.
 */
#include "tolvar/rtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tolvar::rtc {

namespace {

// substr() clamps to the text's length, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// RFC 8839 section 5.4: ice-ufrag 4 to 256 ice-chars, ice-pwd 22 to 256.
bool validIceText(std::string_view text, size_t minimum) {
  return text.size() >= minimum && text.size() <= 256 && std::all_of(text.begin(), text.end(), isIceChar);
}

bool validFingerprint(std::string_view text) {
  // A SHA-256 hash is 32 bytes, written as two hex digits each with colons between: 32 * 3 - 1 =
  // 95 characters, with a colon at every index where i % 3 is 2.
  if (text.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The whole text must be one number that fits T. Empty text, "5000x" and, for a uint16_t, "70000"
// all fail.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Runs of spaces produce no empty words. The words are views into the text and must not outlive
// it.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

struct Attributes {
  std::string iceUfrag, icePassword, fingerprint, setup;
  bool otherFingerprint = false;
};

// Attributes that may sit at session level and be overridden per section.
bool takeShared(std::string_view key, std::string_view value, Attributes& into) {
  if (key == "ice-ufrag") {
    into.iceUfrag = value;
  } else if (key == "ice-pwd") {
    into.icePassword = value;
  } else if (key == "fingerprint") {
    auto space = value.find(' ');
    std::string algorithm(value.substr(0, space));
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), ::tolower);
    // An entry without a space has no hash value and counts as unusable, even when it names
    // sha-256.
    if (algorithm == "sha-256" && space != std::string_view::npos) {
      into.fingerprint = value.substr(space + 1);
    } else {
      // Remembered so that the error can tell an unsupported hash function from a missing
      // fingerprint.
      into.otherFingerprint = true;
    }
  } else if (key == "setup") {
    into.setup = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Malformed and unknown lines are skipped, while bad values in the attributes it needs are errors.
// The first matching data-channel section is used and every m= section after it is ignored.
Result<SdpSession> parseSdp(std::string_view sdp) {
  if (sdp.size() > kMaxSdpSize) return errorf(Errc::invalid, "SDP is larger than {} bytes", kMaxSdpSize);
  if (!startsWith(sdp, "v=0")) return Error("SDP does not start with v=0", Errc::invalid);
  enum class Section { Session, Data, Other } section = Section::Session;
  bool haveData = false;
  Attributes sessionLevel, media;
  SdpSession result;
  std::string_view rest = sdp;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Lines may end in LF or CRLF, and the last one may lack an ending.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    if (line[0] == 'm') {
      if (haveData) {
        section = Section::Other;
        continue;
      }
      auto words = splitWords(line.substr(2));
      if (words.size() >= 4 && words[0] == "application" && words[2] == "UDP/DTLS/SCTP" &&
          words[3] == "webrtc-datachannel") {
        // Port 0 is how SDP marks a refused section, so there is nothing to connect to.
        if (words[1] == "0") return Error("SDP rejects the data-channel section (port 0)", Errc::invalid);
        section = Section::Data;
        haveData = true;
      } else {
        section = Section::Other;
      }
      continue;
    }
    if (line[0] != 'a' || section == Section::Other) continue;
    std::string_view attribute = line.substr(2);
    size_t colon = attribute.find(':');
    std::string_view key = attribute.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : attribute.substr(colon + 1);
    // This comes before the data-section check because these attributes also count at session
    // level; those of other sections were skipped above.
    if (takeShared(key, value, section == Section::Session ? sessionLevel : media)) continue;
    if (section != Section::Data) continue;
    if (key == "mid") {
      if (value.empty() || value.size() > 32) return Error("SDP has an invalid a=mid", Errc::invalid);
      result.mid = value;
    } else if (key == "sctp-port") {
      // parseNumber() rejects values above 65535 and the second test rejects 0, which leaves 1 to
      // 65535.
      if (!parseNumber(value, result.sctpPort) || result.sctpPort == 0) {
        return Error("SDP has an invalid a=sctp-port", Errc::invalid);
      }
    } else if (key == "max-message-size") {
      uint64_t size = 0;
      if (!parseNumber(value, size)) return Error("SDP has an invalid a=max-message-size", Errc::invalid);
      // RFC 8841 section 6: 0 means the peer sets no limit.
      result.maxMessageSize = size == 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(size);
    } else if (key == "candidate") {
      // Candidates beyond the cap are ignored without failing the description.
      if (result.candidates.size() >= kMaxSdpCandidates) continue;
      // Stores the attribute with its "candidate:" key but without "a=", the form buildSdp()
      // expects when it adds that prefix.
      result.candidates.emplace_back(attribute);
    } else if (key == "end-of-candidates") {
      result.endOfCandidates = true;
    }
  }
  if (!haveData) return Error("SDP has no data-channel section (m=application UDP/DTLS/SCTP)", Errc::invalid);
  // The section's own value wins over the session's. An empty value counts as absent, so an empty
  // attribute in the section falls back to the session level.
  auto pick = [](const std::string& mediaValue, const std::string& sessionValue) {
    return mediaValue.empty() ? sessionValue : mediaValue;
  };
  result.iceUfrag = pick(media.iceUfrag, sessionLevel.iceUfrag);
  result.icePassword = pick(media.icePassword, sessionLevel.icePassword);
  result.fingerprint = pick(media.fingerprint, sessionLevel.fingerprint);
  std::string setup = pick(media.setup, sessionLevel.setup);
  if (!validIceText(result.iceUfrag, 4)) return Error("SDP has a missing or invalid a=ice-ufrag", Errc::invalid);
  if (!validIceText(result.icePassword, 22)) return Error("SDP has a missing or invalid a=ice-pwd", Errc::invalid);
  if (result.fingerprint.empty()) {
    return Error(media.otherFingerprint || sessionLevel.otherFingerprint
                     ? "SDP has no sha-256 fingerprint (other hash functions are not supported)"
                     : "SDP has no a=fingerprint",
                 Errc::invalid);
  }
  if (!validFingerprint(result.fingerprint)) return Error("SDP has a malformed sha-256 fingerprint", Errc::invalid);
  if (setup.empty() || setup == "actpass") {
    result.setup = DtlsSetup::ActPass;  // RFC 8842 section 5.2: absent means actpass in an offer
  } else if (setup == "active") {
    result.setup = DtlsSetup::Active;
  } else if (setup == "passive") {
    result.setup = DtlsSetup::Passive;
  } else {
    // The peer's text is cut to 16 characters to keep the error message short.
    return errorf(Errc::invalid, "SDP has an unsupported a=setup:{}", setup.substr(0, 16));
  }
  return result;
}

// Values are inserted as given, so the caller must supply valid ones without line breaks. The mid
// appears twice, in the BUNDLE group and in the section, and the two must match for the group to
// refer to it.
std::string buildSdp(const SdpSession& session, uint64_t sessionId) {
  std::string_view setup = session.setup == DtlsSetup::ActPass  ? "actpass"
                           : session.setup == DtlsSetup::Active ? "active"
                                                                : "passive";
  std::string sdp = fmt::format(
      "v=0\r\n"
      "o=- {} 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE {}\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:{}\r\n"
      "a=ice-pwd:{}\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 {}\r\n"
      "a=setup:{}\r\n"
      "a=mid:{}\r\n"
      "a=sctp-port:{}\r\n"
      "a=max-message-size:{}\r\n",
      sessionId, session.mid, session.iceUfrag, session.icePassword, session.fingerprint, setup, session.mid,
      session.sctpPort, session.maxMessageSize);
  // Candidates follow the fixed attributes because they belong to the data section, which is the
  // last one; the end marker comes after them.
  for (const auto& candidate : session.candidates) sdp += "a=" + candidate + "\r\n";
  if (session.endOfCandidates) sdp += "a=end-of-candidates\r\n";
  return sdp;
}

}  // namespace tolvar::rtc
